#include "abi/test_runtime.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#if defined(TARVELO_IN_PROCESS_STAND_IN)
#include "support/stand_in_runtime.h"
#endif

namespace host {
namespace {

std::optional<std::uint16_t> port_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long port = std::strtoul(value, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) throw std::runtime_error(std::string("bad port in ") + name);
    return static_cast<std::uint16_t>(port);
}

std::uint16_t required_port(const char* name) {
    auto port = port_variable(name);
    if (!port) throw std::runtime_error(std::string(name) + " is not set: run through tests/abi/with_stand_in.py");
    return *port;
}

// The launcher's native processes, driven through its control port.
class LaunchedRuntime final : public TestRuntime {
public:
    LaunchedRuntime()
        : port_(required_port("TARVELO_STAND_IN_PORT")),
          refusing_(required_port("TARVELO_STAND_IN_REFUSING_PORT")),
          unused_(required_port("TARVELO_STAND_IN_UNUSED_PORT")),
          control_(required_port("TARVELO_STAND_IN_CONTROL_PORT")) {
#if defined(_WIN32)
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
#endif
    }

    std::uint16_t port() const override { return port_; }
    std::uint16_t refusing_port() const override { return refusing_; }
    std::uint16_t unused_port() const override { return unused_; }
    void send_to_latest(const std::string& text) override { command("text 0 " + text); }
    void drop_latest() override { command("drop 0"); }

private:
    // One command line per control connection; the launcher has handed it
    // to the stand-in once it has closed the connection on its side.
    void command(const std::string& line) {
#if defined(_WIN32)
        using Socket = SOCKET;
        const Socket invalid = INVALID_SOCKET;
        auto close_socket = [](Socket s) { closesocket(s); };
#else
        using Socket = int;
        const Socket invalid = -1;
        auto close_socket = [](Socket s) { ::close(s); };
#endif
        Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == invalid) throw std::runtime_error("cannot create the control socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(control_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close_socket(s);
            throw std::runtime_error("cannot reach the launcher's control port");
        }
        const std::string text = line + "\n";
        std::size_t sent = 0;
        while (sent < text.size()) {
            const auto n = ::send(s, text.data() + sent, static_cast<int>(text.size() - sent), 0);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Wait for the launcher's acknowledgement: it closes after forwarding.
        char ignored[16];
        while (::recv(s, ignored, sizeof ignored, 0) > 0) {
        }
        close_socket(s);
        if (sent < text.size()) throw std::runtime_error("cannot send to the launcher's control port");
    }

    std::uint16_t port_, refusing_, unused_, control_;
};

#if defined(TARVELO_IN_PROCESS_STAND_IN)
class InProcessRuntime final : public TestRuntime {
public:
    InProcessRuntime() {
        refusing_.set_authorization(tarvelo::testing::Authorization::Refuse);
        unused_port_ = closed_.port();
        closed_.refuse_connections();
    }

    std::uint16_t port() const override { return accepting_.port(); }
    std::uint16_t refusing_port() const override { return refusing_.port(); }
    std::uint16_t unused_port() const override { return unused_port_; }
    void send_to_latest(const std::string& text) override { accepting_.send_text(text, 0); }
    void drop_latest() override { accepting_.close_socket(0); }

private:
    tarvelo::testing::StandInRuntime accepting_;
    tarvelo::testing::StandInRuntime refusing_;
    tarvelo::testing::StandInRuntime closed_;
    std::uint16_t unused_port_ = 0;
};
#endif

}  // namespace

TestRuntime& test_runtime() {
    static std::unique_ptr<TestRuntime> runtime = []() -> std::unique_ptr<TestRuntime> {
#if defined(TARVELO_IN_PROCESS_STAND_IN)
        if (!port_variable("TARVELO_STAND_IN_PORT")) return std::make_unique<InProcessRuntime>();
#endif
        return std::make_unique<LaunchedRuntime>();
    }();
    return *runtime;
}

}  // namespace host
