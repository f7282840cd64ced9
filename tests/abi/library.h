// Loads the built library as a host would and calls its exports with raw
// MessagePack bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tarvelo_adapter.h"

namespace host {

using Bytes = std::vector<std::uint8_t>;

// What a host reads out of the 16 bytes of an FfiResult.
struct RawResult {
    const std::uint8_t* data = nullptr;
    std::uint32_t len = 0;
    std::uint8_t is_error = 0;
    std::uint8_t reserved = 0;
    Bytes document() const { return Bytes(data, data + len); }
};

class Library {
public:
    Library();
    ~Library();

    RawResult call(const char* export_name, const Bytes& message) const;
    RawResult connect(const Bytes& message, EventCallback on_event, ReleaseCallback on_release) const;
    // The argument as any pointer and length, a null pointer included.
    RawResult call_raw(const char* export_name, const std::uint8_t* data, std::uint64_t size) const;
    RawResult connect_raw(const std::uint8_t* data, std::uint64_t size, EventCallback on_event,
                          ReleaseCallback on_release) const;
    void deallocate(const RawResult& result) const;

    bool has_export(const char* name) const;

private:
    void* symbol(const char* name) const;
    void* handle_ = nullptr;
};

// The text inside an error result, read as a host would: str8/str16/fixstr.
std::string error_text(const RawResult& result);

// The calling thread's name as the system reports it; none where it cannot.
std::optional<std::string> current_thread_name();

}  // namespace host
