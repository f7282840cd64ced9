// A growable byte buffer on the process heap whose memory can be handed to the
// host without a copy. It never shrinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "platform/heap.h"

namespace tarvelo {

class HeapBuffer {
public:
    HeapBuffer() = default;
    explicit HeapBuffer(std::size_t capacity) { reserve(capacity); }
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
    HeapBuffer(HeapBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    HeapBuffer& operator=(HeapBuffer&& o) noexcept {
        if (this != &o) {
            platform::heap_free(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~HeapBuffer() { platform::heap_free(data_); }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }

    void push(std::uint8_t b) {
        if (size_ == cap_) grow(size_ + 1);
        data_[size_++] = b;
    }
    void append(const void* src, std::size_t n) {
        if (n == 0) return;
        if (cap_ - size_ < n) grow(size_ + n);
        std::memcpy(data_ + size_, src, n);
        size_ += n;
    }
    void reserve(std::size_t n) {
        if (n > cap_) realloc_to(n);
    }

    // Gives up ownership; the caller frees with platform::heap_free. Never
    // returns null: an empty buffer still owns one byte.
    std::uint8_t* release() {
        if (data_ == nullptr) realloc_to(1);
        size_ = 0;
        cap_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    void grow(std::size_t need) {
        std::size_t next = cap_ < 8 ? 8 : cap_ * 2;
        realloc_to(next < need ? need : next);
    }
    void realloc_to(std::size_t n) {
        void* p = platform::heap_realloc(data_, n);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        cap_ = n;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace tarvelo
