// A host program for the logging tests, which need a process of their own
// with a chosen environment: logging is set up once per process.
//
//   logging_host <port> <tag> <log file>
//
// Connects to the runtime on 127.0.0.1:<port> with the version <tag> and
// disconnects, twice, then tries a port that cannot be parsed, and last
// passes the text <tag> as its connect argument, which fails with an error
// line naming the tag. The log file is written by a background thread, and
// lines still queued when a process ends may be lost: it waits until that
// last error line is in the file. Exit status 0 when each step went as
// expected; what went wrong goes to standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "abi/library.h"
#include "support/mp_bytes.h"

namespace {

using namespace mpb;

const host::Library* g_library = nullptr;

const void* on_event(const std::uint8_t* record, std::uint32_t length, std::uint64_t) {
    g_library->deallocate(host::RawResult{record, length, 0, 0});
    return nullptr;
}
void on_release(const void*) {}

std::string g_tag;

Bytes connect_message(std::int64_t port) {
    const Bytes port_bytes = port < 0 ? i64(port) : u(static_cast<std::uint64_t>(port));
    return arr(arr(str("log-test"), str(""), str("21.0"), str("127.0.0.1"), port_bytes, str(""), u(0), nil(), u(0)),
               str(g_tag), u(0));
}

// The handle of a successful connect; 0 after printing the error.
std::uint64_t connect(const host::Library& lib, const Bytes& message) {
    auto r = lib.connect(message, on_event, on_release);
    std::uint64_t handle = 0;
    if (r.is_error != 0) {
        std::fprintf(stderr, "connect: %s\n", host::error_text(r).c_str());
    } else if (r.len >= 1 && r.data[0] < 0x80) {
        handle = r.data[0];
    } else if (r.len >= 2 && r.data[0] >= 0xcc && r.data[0] <= 0xcf &&
               r.len == 1 + (std::uint32_t{1} << (r.data[0] - 0xcc))) {
        for (std::uint32_t i = 1; i < r.len; ++i) handle = (handle << 8) | r.data[i];
    } else {
        std::fprintf(stderr, "connect: unexpected handle encoding\n");
    }
    lib.deallocate(r);
    return handle;
}

bool disconnect(const host::Library& lib, std::uint64_t handle) {
    auto r = lib.call("d_tarvelo_disconnect", arr(u(handle)));
    const bool ok = r.is_error == 0 && r.len == 1 && r.data[0] == 0xc3;
    if (!ok) std::fprintf(stderr, "disconnect: %s\n", host::error_text(r).c_str());
    lib.deallocate(r);
    return ok;
}

bool file_contains(const std::filesystem::path& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content.find(text) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: logging_host <port> <tag> <log file>\n");
        return 2;
    }
    const std::int64_t port = std::strtoll(argv[1], nullptr, 10);
    g_tag = argv[2];
    const std::string log_file = argv[3];
    host::Library lib;
    g_library = &lib;
    bool ok = true;
    for (int round = 0; round < 2; ++round) {
        const std::uint64_t handle = connect(lib, connect_message(port));
        ok = handle != 0 && disconnect(lib, handle) && ok;
    }
    if (connect(lib, connect_message(-1)) != 0) {
        std::fprintf(stderr, "a connect to port -1 succeeded\n");
        ok = false;
    }
    if (connect(lib, str(g_tag)) != 0) {
        std::fprintf(stderr, "a connect with a text for its argument succeeded\n");
        ok = false;
    }
    std::fflush(stdout);

    const std::string last = "invalid type: string \"" + g_tag + "\"";
    const auto path = std::filesystem::path(std::u8string(log_file.begin(), log_file.end()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!file_contains(path, last)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the last error line never reached %s\n", log_file.c_str());
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok ? 0 : 1;
}
