/*
 * Supplies the tests with one TestRuntime and one SimulatedRuntime, each chosen on first use. The
 * first choice is launched processes, driven through a control port named by environment
 * variables. The second is in-process objects, used only when built with the matching define and
 * the port variable is unset or empty. Launched versions turn each request into one text line sent
 * over a fresh loopback TCP connection, then read the answer until the launcher closes it. Bytes
 * travel as hex, and numbers in replies are parsed and range-checked. Mutexes guard the lazily
 * opened small-window port and the simulator's port and frame log.
 */
#include "abi/test_runtime.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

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
#if defined(TARVELO_IN_PROCESS_RUNTIME_SIM)
#include "runtime_sim/server.h"
#endif

namespace host {
namespace {

// An unset or empty variable gives none. A set one must be only decimal digits with a value from 1
// to 65535, so "8080x" or "0" throw rather than being passed over.
std::optional<std::uint16_t> port_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long port = std::strtoul(value, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) throw std::runtime_error(std::string("bad port in ") + name);
    return static_cast<std::uint16_t>(port);
}

// Unlike port_variable, absence is an error here; the message names the script that sets the
// variables.
std::uint16_t required_port(const char* name) {
    auto port = port_variable(name);
    if (!port) throw std::runtime_error(std::string(name) + " is not set: run through tests/abi/with_stand_in.py");
    return *port;
}

// On Windows, Winsock starts once per process through a static initializer. Its outcome is kept,
// so after a failure every later call throws. Elsewhere nothing is needed.
void start_sockets() {
#if defined(_WIN32)
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
#endif
}

// Sends one command line to the launcher's control port and returns what the
// launcher answered: it closes the connection once it has carried the
// command out.
std::string control_command(std::uint16_t control_port, const std::string& line) {
#if defined(_WIN32)
    using Socket = SOCKET;
    const Socket invalid = INVALID_SOCKET;
    auto close_socket = [](Socket s) { closesocket(s); };
#else
    using Socket = int;
    const Socket invalid = -1;
    auto close_socket = [](Socket s) { ::close(s); };
#endif
    start_sockets();
    // Each command uses a connection of its own, so no state is carried between commands on the
    // socket.
    Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == invalid) throw std::runtime_error("cannot create the control socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(control_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close_socket(s);
        throw std::runtime_error("cannot reach the launcher's control port");
    }
    const std::string text = line + "\n";
    std::size_t sent = 0;
    // Partial sends are resumed. A failed send stops the loop, but the reply is still drained and
    // the socket closed before the throw below, so the descriptor is never left open.
    while (sent < text.size()) {
        const auto n = ::send(s, text.data() + sent, static_cast<int>(text.size() - sent), 0);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char chunk[4096];
    // Reading until the peer closes is what makes the call wait: the launcher closes only after
    // carrying the command out, so a return means the command has taken effect.
    for (;;) {
        const auto n = ::recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    close_socket(s);
    if (sent < text.size()) throw std::runtime_error("cannot send to the launcher's control port");
    return reply;
}

// Bytes as the stand-in's commands take them: two hexadecimal digits each.
std::string hex(const std::string& bytes) {
    // High nibble first, lower-case: the bytes 0x88 0x02 give "8802".
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

// The launcher's native processes, driven through its control port.
class LaunchedRuntime final : public TestRuntime {
public:
    // All four variables are required, so a missing one throws on the first test_runtime() call
    // and never later.
    LaunchedRuntime()
        : port_(required_port("TARVELO_STAND_IN_PORT")),
          refusing_(required_port("TARVELO_STAND_IN_REFUSING_PORT")),
          unused_(required_port("TARVELO_STAND_IN_UNUSED_PORT")),
          control_(required_port("TARVELO_STAND_IN_CONTROL_PORT")) {}

    std::uint16_t port() const override { return port_; }
    std::uint16_t refusing_port() const override { return refusing_; }
    std::uint16_t unused_port() const override { return unused_; }
    // The stand-in has carried the line out once the launcher has closed
    // the control connection.
    void send_to_latest(const std::string& text) override { control_command(control_, "text 0 " + text); }
    void drop_latest() override { control_command(control_, "drop 0"); }
    void end_latest_with(const std::string& bytes) override { control_command(control_, "end 0 " + hex(bytes)); }
    void end_next_frame_with(const std::string& bytes, const std::string& action) override {
        // The action is appended only when non-empty, so an empty action sends no trailing space.
        control_command(control_, "end-next " + hex(bytes) + (action.empty() ? "" : " " + action));
    }
    std::uint16_t small_window_port() override {
        // The first call asks the launcher for a listener with a kSmallReceiveBuffer receive
        // buffer and caches the port it answers. Later calls reuse that listener, and the lock
        // keeps two concurrent first calls from opening two.
        std::lock_guard lock(mutex_);
        if (small_window_ == 0) {
            const std::string reply =
                control_command(control_, "listen-small " + std::to_string(kSmallReceiveBuffer));
            small_window_ = static_cast<std::uint16_t>(number_in(reply, "listen-small", 65535));
        }
        return small_window_;
    }
    void set_ack(const std::string& action, const std::string& payload_json) override {
        control_command(control_, "ack " + action + " " + payload_json);
    }
    void stop_reading_after(const std::string& action) override { control_command(control_, "stop-reading " + action); }
    void resume_reading() override { control_command(control_, "resume-reading"); }
    std::size_t unread_bytes_of_latest() override {
        // Passing the largest size_t as the bound accepts any count that fits.
        return number_in(control_command(control_, "unread 0"), "unread", ~std::size_t{0});
    }
    std::optional<bool> latest_client_socket_open() override {
        // Only replies starting "open" or "closed" count. Anything else gives none, which
        // socket_still_open in the tests treats as not open.
        const std::string reply = control_command(control_, "client-socket 0");
        if (reply.starts_with("open")) return true;
        if (reply.starts_with("closed")) return false;
        return std::nullopt;
    }
    void close_latest(std::uint16_t code) override { control_command(control_, "close 0 " + std::to_string(code)); }
    void half_close_latest() override { control_command(control_, "half-close 0"); }

private:
    // The number a command answered; throws when there is none.
    static std::size_t number_in(const std::string& reply, const char* command, std::size_t most) {
        // Needs at least one digit, a value no greater than most, and nothing after it but a line
        // ending. So "42\n" gives 42, while "42 ok" or an empty reply throw, quoting the reply.
        char* end = nullptr;
        const unsigned long long n = std::strtoull(reply.c_str(), &end, 10);
        if (end == reply.c_str() || n > most || (*end != '\0' && *end != '\n' && *end != '\r'))
            throw std::runtime_error(std::string("the stand-in runtime answered ") + command + " with '" + reply + "'");
        return static_cast<std::size_t>(n);
    }

    std::uint16_t port_, refusing_, unused_, control_;
    std::mutex mutex_;
    std::uint16_t small_window_ = 0;
};

// Splits at '\n' and drops one trailing '\r' per line. Empty lines in the middle are kept, a final
// newline adds no empty line, and an unterminated last line is kept: "a\r\n\nb" gives "a", "",
// "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The launcher's simulator program: "sim restart" answers the new port,
// "sim frames" the frame log.
class LaunchedSimulator final : public SimulatedRuntime {
public:
    LaunchedSimulator()
        : port_(required_port("TARVELO_RUNTIME_SIM_PORT")), control_(required_port("TARVELO_STAND_IN_CONTROL_PORT")) {}

    // Read under the lock because restart replaces the port.
    std::uint16_t port() override {
        std::lock_guard lock(mutex_);
        return port_;
    }
    // The lock is held across the command, so port() and frames() wait for the restart. Only the
    // reply's leading number is checked; unlike number_in, any text after it is ignored.
    void restart() override {
        std::lock_guard lock(mutex_);
        const std::string reply = control_command(control_, "sim restart");
        char* end = nullptr;
        const unsigned long port = std::strtoul(reply.c_str(), &end, 10);
        if (end == reply.c_str() || port == 0 || port > 65535)
            throw std::runtime_error("the launcher did not restart the simulator: " + reply);
        port_ = static_cast<std::uint16_t>(port);
    }
    std::vector<std::string> frames() override {
        std::lock_guard lock(mutex_);
        return lines_of(control_command(control_, "sim frames"));
    }

private:
    std::mutex mutex_;
    std::uint16_t port_;
    std::uint16_t control_;
};

#if defined(TARVELO_IN_PROCESS_RUNTIME_SIM)
class InProcessSimulator final : public SimulatedRuntime {
public:
    // The server exists from construction, so port() is valid at once.
    InProcessSimulator() { start(); }

    std::uint16_t port() override {
        std::lock_guard lock(mutex_);
        return server_->port();
    }
    // The old server is stopped and destroyed before the log is cleared. After a restart, frames()
    // therefore shows only frames logged by the new server. Locks are taken in the order mutex_
    // then the log's mutex, and frames() takes only the latter.
    void restart() override {
        std::lock_guard lock(mutex_);
        server_->stop();
        server_.reset();
        {
            std::lock_guard frames_lock(log_->mutex);
            log_->lines.clear();
        }
        start();
    }
    std::vector<std::string> frames() override {
        std::lock_guard lock(log_->mutex);
        return log_->lines;
    }

private:
    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    void start() {
        tarvelo::runtime_sim::Server::Options options;
        // The callback holds its own shared reference to the log, so the log it appends to stays
        // alive as long as the callback does.
        options.frame_log = [log = log_](std::string_view line) {
            std::lock_guard lock(log->mutex);
            log->lines.emplace_back(line);
        };
        server_ = std::make_unique<tarvelo::runtime_sim::Server>(std::move(options));
    }

    std::mutex mutex_;
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    std::unique_ptr<tarvelo::runtime_sim::Server> server_;
};
#endif

#if defined(TARVELO_IN_PROCESS_STAND_IN)
class InProcessRuntime final : public TestRuntime {
public:
    // unused_port reports closed_'s port, read before closed_ is told to refuse connections.
    // refusing_ accepts connections but refuses authorization.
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
    void end_latest_with(const std::string& bytes) override { accepting_.end_with(bytes, 0); }
    void end_next_frame_with(const std::string& bytes, const std::string& action) override {
        // An empty action becomes none.
        accepting_.end_next_frame_with(bytes, action.empty() ? std::nullopt : std::optional<std::string>(action));
    }
    std::uint16_t small_window_port() override {
        std::lock_guard lock(mutex_);
        // Cached like the launched version's: one listener per process, opened on first request
        // under the lock.
        if (small_window_ == 0) small_window_ = accepting_.listen_with_receive_buffer(kSmallReceiveBuffer);
        return small_window_;
    }
    void set_ack(const std::string& action, const std::string& payload_json) override {
        accepting_.set_ack(action, tarvelo::testing::json::parse(payload_json));
    }
    void stop_reading_after(const std::string& action) override { accepting_.stop_reading_after_next_frame(action); }
    void resume_reading() override { accepting_.resume_reading(); }
    std::size_t unread_bytes_of_latest() override { return accepting_.unread_bytes(0); }
    std::optional<bool> latest_client_socket_open() override { return accepting_.client_socket_open(0); }
    void close_latest(std::uint16_t code) override { accepting_.send_close(code, {}, 0); }
    void half_close_latest() override { accepting_.half_close(0); }

private:
    tarvelo::testing::StandInRuntime accepting_;
    std::mutex mutex_;
    std::uint16_t small_window_ = 0;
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

// Same choice for the simulator, keyed on TARVELO_RUNTIME_SIM_PORT and its own define.
SimulatedRuntime& runtime_sim() {
    static std::unique_ptr<SimulatedRuntime> simulator = []() -> std::unique_ptr<SimulatedRuntime> {
#if defined(TARVELO_IN_PROCESS_RUNTIME_SIM)
        if (!port_variable("TARVELO_RUNTIME_SIM_PORT")) return std::make_unique<InProcessSimulator>();
#endif
        return std::make_unique<LaunchedSimulator>();
    }();
    return *simulator;
}

}  // namespace host
