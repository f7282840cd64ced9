/*
 * Checks that HeapBuffer grows past 1000 bytes through push and append, and that release hands
 * back its own allocation for platform::heap_free, even when the buffer is empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec/heap_buffer.h"

namespace {

TEST(HeapBuffer, GrowsAndReleasesWithoutCopy) {
    tarvelo::HeapBuffer buf;
    std::string big(1000, 'x');
    buf.push(1);
    buf.append(big.data(), big.size());
    ASSERT_EQ(buf.size(), 1001u);
    EXPECT_GE(buf.capacity(), 1001u);
    const auto* before = buf.data();
    auto* owned = buf.release();
    // The same pointer as data(), so release gave up the storage without copying it.
    EXPECT_EQ(owned, before);
    EXPECT_EQ(owned[0], 1);
    EXPECT_EQ(owned[1000], 'x');
    tarvelo::platform::heap_free(owned);
}

TEST(HeapBuffer, EmptyReleaseStillOwnsOneByte) {
    tarvelo::HeapBuffer buf;
    auto* owned = buf.release();
    ASSERT_NE(owned, nullptr);
    tarvelo::platform::heap_free(owned);
}

}  // namespace
