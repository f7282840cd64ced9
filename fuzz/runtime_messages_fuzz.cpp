// Feeds a sequence of frames from the runtime through the read loop's
// handling, as the loop does for each frame it reads: the frame's text, then
// the router and its handlers. Acknowledgement waiters are registered first,
// so that "ack" messages find them, and each input starts from a fresh
// connection state.
//
// Input: frames separated by NUL bytes (no JSON text holds a raw NUL). A frame
// whose first byte is 1, 2, 3 or 4 is a binary, ping, pong or close frame
// carrying the rest; any other frame is a text frame. The low bit of the
// first byte is the connection's NON_PERSISTENT option.
//
// Token files are only ever written below a temporary folder of this
// program: the "file" of an "external-authorization-response" is rewritten to
// lie inside it before the message is handled.
//
// Beyond crashes, sanitizer reports, leaks and hangs, these are findings:
// an exception out of a handler (the loop would lose the message), an
// acknowledgement delivered as success without "success": true, and a token
// file that does not hold exactly the token after a handler that reported no
// error.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "codec/json_debug.h"
#include "connection/read_loop.h"
#include "log/install.h"

namespace {

using namespace tarvelo;
using json = nlohmann::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

volatile std::size_t g_sink;
void consume(std::string_view text) { g_sink = g_sink + text.size(); }

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "runtime_messages_fuzz: %s\n", what);
    std::abort();
}

// Runs one coroutine to its end on this thread; an exception out of it ends
// the program, so that the input is kept.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(
        io,
        [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> { o.emplace(co_await std::move(t)); }(
            std::move(task), out),
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.restart();
    io.run();
    if (!out) finding("a handler did not finish without a frame to wait for");
    return std::move(*out);
}

asio::awaitable<bool> handled(ReadLoopShared& shared, std::string text) {
    co_await handle_runtime_message(shared, std::move(text));
    co_return true;
}

// The temporary folder that token files go to.
const fs::path& token_folder() {
    static const fs::path folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvelo_fuzz_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) finding("could not make the temporary folder");
        return fs::path(pattern);
    }();
    return folder;
}

// The path below the temporary folder: an absolute path becomes relative to
// it and ".." components are renamed, so nothing resolves outside it (the
// folder holds no links). Everything else, NULs included, stays as it came.
std::string confined(const std::string& file) {
    std::string out = token_folder().string() + "/";
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = file.find('/', start);
        const std::string part = file.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        out += part == ".." ? std::string("__") : part;
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

void clear_token_folder() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(token_folder(), ignored)) fs::remove_all(entry.path(), ignored);
}

// What an external-authorization-response asks to write, after confinement.
struct TokenWrite {
    std::string path;
    std::string token;
};

// Rewrites the token file's path of an external-authorization-response;
// returns the write the handler should make when all three members are
// strings.
std::optional<TokenWrite> confine_token_file(std::string& text) {
    auto parsed = parse_runtime_json(text);
    if (!parsed) return std::nullopt;
    json& message = *parsed;
    const json* action = json_member(message, "action");
    if (action == nullptr || *action != "external-authorization-response") return std::nullopt;
    const json* payload = json_member(message, "payload");
    const json* file = payload != nullptr ? json_member(*payload, "file") : nullptr;
    if (file == nullptr || !file->is_string()) return std::nullopt;

    std::string path = confined(file->get<std::string>());
    message["payload"]["file"] = path;
    text = message.dump();

    const json* uuid = json_member(*payload, "uuid");
    const json* token = json_member(*payload, "token");
    if (uuid == nullptr || !uuid->is_string() || token == nullptr || !token->is_string()) return std::nullopt;
    return TokenWrite{std::move(path), token->get<std::string>()};
}

std::optional<std::string> file_content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Frame frame_of(std::string_view chunk) {
    const auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    if (!chunk.empty()) {
        const std::string_view rest = chunk.substr(1);
        switch (chunk.front()) {
            case 1: return BinaryFrame{bytes(rest)};
            case 2: return PingFrame{bytes(rest)};
            case 3: return PongFrame{bytes(rest)};
            case 4: return CloseFrame{1000, std::string(rest)};
            default: break;
        }
    }
    return TextFrame{std::string(chunk)};
}

void install_logging() {
    // Every record at every level is formatted, as with the most verbose
    // filter, and dropped.
    log::Outputs outputs;
    outputs.console_filter = log::Filter::at_most(log::Level::Trace);
    outputs.console = [](std::string_view line) { consume(line); };
    if (auto failed = log::install(std::move(outputs))) finding(failed->c_str());
}

// Ids that waiters stand under besides the ones drawn from the counter.
constexpr std::int64_t kChosenIds[] = {0, -1, 7, 42, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max()};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    install_logging();
    (void)token_folder();
    // Registered after the folder's path exists, so it runs before the path
    // is destroyed.
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(token_folder(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;

    auto [event_sender, event_receiver] = async::UnboundedQueue<AdapterEvent>::create();
    ReadLoopShared shared;
    shared.connection = std::make_shared<Locked<ConnectionState>>();
    shared.pending_acks = std::make_shared<Locked<PendingAcks>>(std::move(event_sender));
    shared.auth_state = std::make_shared<AuthState>(io.get_executor());
    // Without a socket the request-authorization goes nowhere and succeeds.
    if (size > 0) shared.runtime_connect_options = RuntimeConnectOptions(static_cast<std::uint16_t>(data[0] & 1));

    // Waiters as the sending operations register them (ids 1 to 3), and
    // under chosen ids.
    std::vector<std::pair<std::int64_t, async::oneshot::Receiver<AckOutcome>>> waiters;
    for (std::int64_t id = 1; id <= 3; ++id) {
        auto registered =
            run(io, send_action_with_ack(shared.connection, shared.pending_acks, "get-version", json::object()));
        if (!registered) finding("registering a waiter failed");
        waiters.emplace_back(id, std::move(*registered));
    }
    for (std::int64_t id : kChosenIds) {
        auto [tx, rx] = async::oneshot::channel<AckOutcome>();
        shared.pending_acks->state.acks.emplace(id, std::move(tx));
        waiters.emplace_back(id, std::move(rx));
    }

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    bool wrote = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        auto text = frame_text(frame_of(input.substr(start, end - start)));
        if (!text) {
            consume(text.error().debug());
        } else {
            const auto expected_write = confine_token_file(*text);
            const std::int64_t ids_before = shared.connection->state.last_message_id;
            run(io, handled(shared, std::move(*text)));

            auto auth = shared.auth_state->take();
            if (expected_write) {
                wrote = true;
                if (!auth || auth->ok()) {
                    if (file_content(expected_write->path) != expected_write->token)
                        finding("the token file does not hold exactly the token");
                    if (shared.connection->state.last_message_id != ids_before + 1)
                        finding("request-authorization did not draw one message id");
                }
            }
            if (auth && !auth->ok()) consume(auth->error().display());
        }
        if (end >= input.size()) break;
        start = end + 1;
    }

    for (auto& [id, rx] : waiters) {
        auto got = rx.try_recv();
        if (!got) continue;
        if (shared.pending_acks->state.acks.count(id) != 0) finding("an answered waiter is still registered");
        if (got->is_success()) {
            const json* success = json_member(got->value(), "success");
            if (success == nullptr || *success != true) finding("success without \"success\": true");
        }
        consume(compact_json(got->value()));
    }
    while (auto event = event_receiver.try_pop()) {
        consume(event->debug());
        // What the client thread later makes of a message's JSON.
        if (const auto* m = event->get_if<AdapterEvent::InternalChannelMessage>()) {
            consume(compact_json(m->payload));
            consume(compact_json(m->correlation));
        } else if (const auto* c = event->get_if<AdapterEvent::InternalProviderClientConnected>()) {
            consume(compact_json(c->correlation));
        }
    }
    if (wrote) clear_token_folder();
    return 0;
}
