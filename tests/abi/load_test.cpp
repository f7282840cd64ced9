// Loading the library as a host does, in a process of its own (see
// host/load_host.cpp): on Windows loading runs no Winsock start-up, a
// library that never connected unloads, and a connection returns its Winsock
// reference when it ends.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <string>

#include "abi/child_process.h"
#include "abi/test_runtime.h"

namespace {

TEST(Loading, StartsNoWinsockAndUnloadsWithoutAConnect) {
    const auto outcome =
        host::run_child(TARVELO_LOAD_HOST_PATH, {std::to_string(host::test_runtime().port())}, {}, {});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
}

}  // namespace
#endif
