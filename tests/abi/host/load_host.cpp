// A host program that checks, in a process of its own, what loading the
// library does on Windows:
//
//   load_host <port>
//
// Loading and freeing the library without connecting leaves Winsock
// unstarted and the library unloaded; a connect to the runtime on
// 127.0.0.1:<port> and its disconnect leave no Winsock reference behind.
//
// Winsock counts WSAStartup calls per process, and WSACleanup fails with
// WSANOTINITIALISED exactly when that count is zero: so each check calls
// WSACleanup, which also undoes a reference that should not have been there.
// Exit status 0 when every check held; what failed goes to standard output.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "abi/library.h"
#include "support/mp_bytes.h"

namespace {

using namespace mpb;

bool g_ok = true;

void check(bool held, const char* what) {
    if (held) return;
    std::printf("%s\n", what);
    g_ok = false;
}

bool winsock_started() {
    if (WSACleanup() == 0) return true;
    return WSAGetLastError() != WSANOTINITIALISED;
}

const host::Library* g_library = nullptr;

const void* on_event(const std::uint8_t* record, std::uint32_t length, std::uint64_t) {
    g_library->deallocate(host::RawResult{record, length, 0, 0});
    return nullptr;
}
void on_release(const void*) {}

Bytes connect_message(std::uint64_t port) {
    return arr(arr(str("load-test"), str(""), str("21.0"), str("127.0.0.1"), u(port), str(""), u(0), nil(), u(0)),
               str("load-test"), u(0));
}

// The handle in a connect's result (a MessagePack unsigned integer); 0 for
// anything else.
std::uint64_t handle_of(const host::RawResult& r) {
    if (r.len == 1 && r.data[0] < 0x80) return r.data[0];
    std::uint64_t handle = 0;
    for (std::uint32_t i = 1; i < r.len; ++i) handle = (handle << 8) | r.data[i];
    return r.len >= 2 && r.data[0] >= 0xcc && r.data[0] <= 0xcf ? handle : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: load_host <port>\n");
        return 2;
    }
    const auto port = std::strtoull(argv[1], nullptr, 10);

    check(!winsock_started(), "Winsock was started before the library was loaded");
    HMODULE module = LoadLibraryW(TARVELO_LIBRARY_PATH);
    check(module != nullptr, "the library did not load");
    if (module == nullptr) return 1;
    check(!winsock_started(), "loading the library started Winsock");
    check(FreeLibrary(module) != 0, "FreeLibrary failed");
    check(GetModuleHandleW(TARVELO_LIBRARY_PATH) == nullptr, "the library stayed loaded without a connect");

    {
        host::Library lib;
        g_library = &lib;
        const auto connected = lib.connect(connect_message(port), on_event, on_release);
        const std::uint64_t handle = connected.is_error == 0 ? handle_of(connected) : 0;
        if (connected.is_error != 0) std::printf("connect: %s\n", host::error_text(connected).c_str());
        lib.deallocate(connected);
        check(handle != 0, "connect failed");
        if (handle != 0) {
            const auto disconnected = lib.call("d_tarvelo_disconnect", arr(u(handle)));
            check(disconnected.is_error == 0, "disconnect failed");
            lib.deallocate(disconnected);
        }
    }
    check(!winsock_started(), "a connection left Winsock started after its disconnect");
    std::fflush(stdout);
    return g_ok ? 0 : 1;
}
