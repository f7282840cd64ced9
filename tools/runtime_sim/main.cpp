// tarvelo_runtime_sim: plays the Tarvelo runtime over a local WebSocket for
// any number of adapters at once. README.md beside this file describes the
// options and the protocol.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "codec/json.h"
#include "runtime_sim/server.h"

namespace {

using tarvelo::runtime_sim::Server;

// Printed to standard output for --help, and to standard error after every usage error.
constexpr const char* kUsage =
    "usage: tarvelo_runtime_sim [--port N] [--host ADDRESS] [--log-frames FILE|-]\n"
    "                           [--version TEXT | --version-json VALUE]\n"
    "                           [--fail-action ACTION]... [--ack-channel-messages-at-once]\n"
    "                           [--exit-on-stdin-eof]\n";

// Exit code 2 marks a usage error, apart from 1 for an unopenable log or failed listen and 0
// otherwise.
[[noreturn]] void fail_usage(const std::string& why) {
    std::cerr << "tarvelo_runtime_sim: " << why << '\n' << kUsage;
    std::exit(2);
}

std::uint16_t parse_port(const std::string& text) {
    // The five-digit limit keeps stoul from throwing; "70000" passes here and fails the range test
    // below, while "" and "123456" fail here.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        fail_usage("bad port " + text);
    const unsigned long port = std::stoul(text);
    if (port > 65535) fail_usage("bad port " + text);
    return static_cast<std::uint16_t>(port);
}

}  // namespace

int main(int argc, char** argv) {
    Server::Options options;
    options.stop_on_signals = true;
    std::optional<std::string> log_target;
    bool exit_on_stdin_eof = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances i past the value so the loop skips it; a flag given last with no value is a
        // usage error.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail_usage(arg + " needs a value");
            return argv[++i];
        };
        // A repeated flag overrides the earlier one; --version and --version-json both set the
        // same field, so the last given wins.
        if (arg == "--port") options.port = parse_port(value());
        else if (arg == "--host") options.host = value();
        else if (arg == "--log-frames") log_target = value();
        else if (arg == "--version") options.version = value();
        else if (arg == "--version-json") {
            const std::string text = value();
            auto parsed = tarvelo::parse_runtime_json(text);
            if (!parsed) fail_usage("--version-json needs a JSON value: " + parsed.error().debug());
            options.version = std::move(parsed).value();
        } else if (arg == "--fail-action") options.failing_actions.insert(value());
        else if (arg == "--ack-channel-messages-at-once") options.ack_channel_messages_at_once = true;
        else if (arg == "--exit-on-stdin-eof") exit_on_stdin_eof = true;
        else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else fail_usage("unknown argument " + arg);
    }

    // Only the server's thread writes the log.
    auto log_file = std::make_shared<std::ofstream>();
    // "-" logs to standard error, keeping standard output for the port line alone.
    if (log_target && *log_target == "-") {
        options.frame_log = [](std::string_view line) { std::cerr << line << '\n' << std::flush; };
    } else if (log_target) {
        // Opened before the server starts, so a bad path exits with 1 before anything listens.
        log_file->open(*log_target, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!*log_file) {
            std::cerr << "tarvelo_runtime_sim: cannot open " << *log_target << '\n';
            return 1;
        }
        // The lambda holds the shared_ptr, so the stream lives as long as the log callback.
        options.frame_log = [log_file](std::string_view line) { *log_file << line << '\n' << std::flush; };
    }

    std::shared_ptr<Server> server;
    try {
        server = std::make_shared<Server>(std::move(options));
    } catch (const std::exception& e) {
        std::cerr << "tarvelo_runtime_sim: " << e.what() << '\n';
        return 1;
    }
    // With port 0 this is the port actually picked; it is the only line written to standard
    // output.
    std::cout << server->port() << '\n' << std::flush;

    if (exit_on_stdin_eof) {
        // Whoever started us holds our standard input: when it goes, so do we.
        std::thread([server] {
            std::string ignored;
            // Reads and discards lines until end of file or a read error, then stops the server.
            while (std::getline(std::cin, ignored)) {
            }
            server->stop();
        }).detach();
    }
    // Returns 0 whether the server stopped through a signal or standard input closing.
    server->wait();
    return 0;
}
