// The simulated runtime's WebSocket server: accepts any number of adapter
// connections and plays the runtime's side for all of them (hub.h has the
// rules). Serves on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "runtime_sim/hub.h"

namespace tarvelo::runtime_sim {

class Server {
public:
    using LogLine = std::function<void(std::string_view)>;

    struct Options {
        std::string host = "127.0.0.1";  // an address or a name that resolves to one
        std::uint16_t port = 0;          // 0: a free port
        json version = kDefaultVersion;      // "get-version"'s data, any JSON value
        std::filesystem::path token_folder;  // empty: the temporary folder
        std::set<std::string> failing_actions;  // always answered with a failure
        bool ack_channel_messages_at_once = false;  // see Hub::Options
        // One line per frame in and out and per connection opened or closed;
        // called on the server's thread. Empty: no frame log.
        LogLine frame_log;
        // Problems with what the connections send. Empty: standard error.
        LogLine warn;
        // Stop on SIGINT and SIGTERM.
        bool stop_on_signals = false;
    };

    // Listens at once; throws std::runtime_error when it cannot.
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // Closes every connection and stops serving. From any thread; repeatable.
    void stop();
    // Returns once the server has stopped (through stop() or a signal).
    void wait();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvelo::runtime_sim
