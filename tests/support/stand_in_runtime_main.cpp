// The tests' stand-in runtime as a program, for test binaries that cannot host
// it in-process (the Windows build under Wine reaches it over 127.0.0.1).
//
//   stand_in_runtime [--host ADDR] [--port N] [--auth accept|refuse|silent]
//                    [--token TEXT] [--token-file PATH] [--ack ACTION=JSON]...
//                    [--reject-handshakes] [--quiet]
//
// Prints the port on the first line of standard output; then, unless --quiet,
// "frame <connection> <text as a JSON string>" for every text frame received
// ("binary ..." for a binary one).
// Commands on standard input, one per line; <c> is a connection number
// (1, 2, ... in order of acceptance; 0 is the latest):
//   text <c> <text>          binary <c> <bytes>       ping <c> <bytes>
//   pong <c> <bytes>         close <c> [<code> [<reason>]]
//   drop <c>                 (TCP shutdown, no close frame)
//   reset <c>                (TCP reset)
//   end <c> <hex>            (sends the bytes raw, then answers nothing and
//                             never closes: StandInRuntime::end_with)
//   half-close <c>           (shuts down the sending side only, then as end:
//                             StandInRuntime::half_close)
//   end-next <hex> [<action>] (the next frame received, or the next with
//                             that action, is answered so)
//   stop-reading [<action>]  (after the next frame, or the next with that
//                             action)                  resume-reading
//   auth accept|refuse|silent          ack <action> <json>
//   refuse                   (stop listening)          quit
//   sync <word>              (prints "synced <word>": every command before it
//                             has been carried out)
// Commands that answer print "reply <answer>":
//   unread <c>               (bytes waiting to be read on the connection)
//   client-socket <c>        (open, closed or unknown: whether the client's
//                             socket is still open in any process)
//   listen-small <bytes>     (the port of a new listening socket whose
//                             connections get that receive buffer)
// At the end of standard input it keeps serving until it is killed.
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "support/stand_in_runtime.h"

namespace {

using tarvelo::testing::Authorization;
using tarvelo::testing::json;
using tarvelo::testing::StandInRuntime;

std::mutex output_mutex;

void print_line(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line << '\n' << std::flush;
}

void fail_usage(const std::string& why) {
    std::cerr << "stand_in_runtime: " << why << '\n';
    std::exit(2);
}

std::optional<Authorization> parse_authorization(const std::string& text) {
    if (text == "accept") return Authorization::Accept;
    if (text == "refuse") return Authorization::Refuse;
    if (text == "silent") return Authorization::Silent;
    return std::nullopt;
}

std::optional<json> parse_json(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The rest of the line after `count` words and the blank that follows them.
std::string rest_after_words(const std::string& line, int count) {
    std::size_t pos = 0;
    for (int i = 0; i < count; ++i) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string::npos) return {};
        pos = line.find(' ', pos);
        if (pos == std::string::npos) return {};
    }
    return line.substr(pos + 1);
}

// "8803" -> the two bytes 0x88 0x03; nullopt when not an even run of hex digits.
std::optional<std::string> from_hex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return std::nullopt;
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// Returns false on "quit".
bool run_command(StandInRuntime& server, const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command.empty()) return true;
    if (command == "quit") return false;
    if (command == "refuse") {
        server.refuse_connections();
        return true;
    }
    if (command == "auth") {
        std::string mode;
        in >> mode;
        if (auto a = parse_authorization(mode)) server.set_authorization(*a);
        else print_line("error unknown authorization mode");
        return true;
    }
    if (command == "sync") {
        print_line("synced " + rest_after_words(line, 1));
        return true;
    }
    if (command == "end-next") {
        std::string hex, action;
        in >> hex >> action;
        if (auto bytes = from_hex(hex)) {
            server.end_next_frame_with(*bytes, action.empty() ? std::nullopt : std::optional<std::string>(action));
        } else {
            print_line("error end-next takes hex bytes");
        }
        return true;
    }
    if (command == "stop-reading") {
        std::string action;
        in >> action;
        server.stop_reading_after_next_frame(action.empty() ? std::nullopt : std::optional<std::string>(action));
        return true;
    }
    if (command == "resume-reading") {
        server.resume_reading();
        return true;
    }
    if (command == "listen-small") {
        int bytes = 0;
        if (!(in >> bytes) || bytes <= 0) {
            print_line("error listen-small takes a number of bytes");
            return true;
        }
        try {
            print_line("reply " + std::to_string(server.listen_with_receive_buffer(bytes)));
        } catch (const std::exception& e) {
            print_line(std::string("error ") + e.what());
        }
        return true;
    }
    if (command == "ack") {
        std::string action;
        in >> action;
        if (auto payload = parse_json(rest_after_words(line, 2))) server.set_ack(action, *payload);
        else print_line("error ack payload is not JSON");
        return true;
    }

    std::size_t connection = 0;
    if (!(in >> connection)) {
        print_line("error expected a connection number");
        return true;
    }
    const std::string rest = rest_after_words(line, 2);
    if (command == "text") server.send_text(rest, connection);
    else if (command == "binary") server.send_binary(rest, connection);
    else if (command == "ping") server.send_ping(rest, connection);
    else if (command == "pong") server.send_pong(rest, connection);
    else if (command == "drop") server.close_socket(connection);
    else if (command == "reset") server.reset_socket(connection);
    else if (command == "half-close") server.half_close(connection);
    else if (command == "unread") print_line("reply " + std::to_string(server.unread_bytes(connection)));
    else if (command == "client-socket") {
        const auto open = server.client_socket_open(connection);
        print_line(std::string("reply ") + (!open ? "unknown" : *open ? "open" : "closed"));
    }
    else if (command == "end") {
        if (auto bytes = from_hex(rest)) server.end_with(*bytes, connection);
        else print_line("error end takes hex bytes");
    }
    else if (command == "close") {
        unsigned code = 0;
        if (in >> code) {
            if (code > 0xffff) print_line("error close code out of range");
            else server.send_close(static_cast<std::uint16_t>(code), rest_after_words(line, 3), connection);
        } else {
            server.send_close(std::nullopt, {}, connection);
        }
    } else {
        print_line("error unknown command " + command);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    StandInRuntime::Options options;
    std::optional<Authorization> authorization;
    std::optional<std::string> token, token_file;
    std::vector<std::pair<std::string, json>> acks;
    bool reject_handshakes = false;
    bool quiet = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail_usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--host") {
            options.address = value();
        } else if (arg == "--port") {
            const std::string text = value();
            char* end = nullptr;
            const unsigned long port = std::strtoul(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port > 65535) fail_usage("bad port " + text);
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--auth") {
            authorization = parse_authorization(value());
            if (!authorization) fail_usage("--auth takes accept, refuse or silent");
        } else if (arg == "--token") {
            token = value();
        } else if (arg == "--token-file") {
            token_file = value();
        } else if (arg == "--ack") {
            const std::string rule = value();
            const auto eq = rule.find('=');
            if (eq == std::string::npos) fail_usage("--ack takes ACTION=JSON");
            auto payload = parse_json(rule.substr(eq + 1));
            if (!payload) fail_usage("--ack payload is not JSON: " + rule.substr(eq + 1));
            acks.emplace_back(rule.substr(0, eq), std::move(*payload));
        } else if (arg == "--reject-handshakes") {
            reject_handshakes = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            fail_usage("unknown argument " + arg);
        }
    }

    std::optional<StandInRuntime> server;
    try {
        server.emplace(options);
    } catch (const std::exception& e) {
        std::cerr << "stand_in_runtime: cannot listen: " << e.what() << '\n';
        return 1;
    }
    if (authorization) server->set_authorization(*authorization);
    if (token) server->set_token(*token);
    if (token_file) server->set_token_file(*token_file);
    for (auto& [action, payload] : acks) server->set_ack(action, payload);
    server->set_reject_handshakes(reject_handshakes);
    if (!quiet) {
        server->set_frame_observer([](const tarvelo::testing::ReceivedFrame& frame) {
            print_line((frame.binary ? "binary " : "frame ") + std::to_string(frame.connection) + " " +
                       json(frame.text).dump(-1, ' ', false, json::error_handler_t::replace));
        });
    }
    print_line(std::to_string(server->port()));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!run_command(*server, line)) return 0;
    }
    // Input closed (started in the background): serve until killed.
    std::mutex forever;
    std::condition_variable never;
    std::unique_lock lock(forever);
    never.wait(lock, [] { return false; });
    return 0;
}
