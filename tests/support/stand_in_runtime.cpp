/*
 * Runs a WebSocket server on its own io_context thread that tests can script and inspect. Each
 * accepted connection gets a Session with a 1-based id. The session coroutine reads the HTTP
 * upgrade, records it, and may reject it, delay it or never answer it. It then reads frames,
 * records them and answers them with handler, authorization or ack replies. Outgoing items from
 * the test side are posted to the io thread, queued per session and written by a single pump
 * coroutine per session. Sessions and queues belong to the io thread. The script and records are
 * shared under one mutex, and a condition variable wakes the wait_for_* calls.
 */
#include "support/stand_in_runtime.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/proc_net_tcp.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace tarvelo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Awaiting with this token yields an (error_code, ...) tuple instead of throwing, so each failure
// is checked where it happens.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The server whose thread this is, so that calls from its own handlers run
// inline instead of waiting for themselves.
thread_local const void* t_running = nullptr;

std::string fresh_token_path() {
    std::random_device random;
    // Two 32-bit draws make a 64-bit tag, so two servers in one run name different files. Only the
    // path is made here; no file is created.
    const auto tag = (static_cast<unsigned long long>(random()) << 32) | random();
    char name[64];
    std::snprintf(name, sizeof name, "tarvelo-stand-in-token-%016llx", tag);
    return (std::filesystem::temp_directory_path() / name).string();
}

// Compact output; invalid UTF-8 in strings is replaced instead of throwing.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The "action" of a frame that is a JSON object with a string one.
std::optional<std::string> action_in(const json& frame) {
    if (!frame.is_object()) return std::nullopt;
    const auto it = frame.find("action");
    // A missing action or a non-string one such as {"action": 5} gives nullopt.
    if (it == frame.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
std::optional<std::string> action_of(const std::string& text) {
    // With exceptions off, bad text parses to a discarded value, which is not an object, so the
    // result is nullopt.
    return action_in(json::parse(text, nullptr, false));
}

// True once the peer has sent its FIN or reset, seen without taking
// anything off the socket: the FIN shows even behind unread bytes.
bool peer_has_ended(tcp::socket& socket) {
#if defined(_WIN32)
    WSAPOLLFD entry{socket.native_handle(), POLLRDNORM, 0};
    return WSAPoll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0;
#else
    // A zero timeout makes this a check that never blocks. POLLRDHUP reports the peer's shutdown
    // even while data is still queued, which plain readability would hide.
    pollfd entry{socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#endif
}

struct Outgoing {
    // End writes bytes and then stops the session's WebSocket handling. HalfClose only shuts the
    // sending side. Shutdown closes both ways. Reset closes with linger 0.
    enum class Kind { Text, Binary, Ping, Pong, Close, Raw, End, HalfClose, Shutdown, Reset } kind;
    std::string data;
    std::optional<std::uint16_t> code;
};

struct Session {
    Session(std::size_t id, tcp::socket socket) : id(id), ws(std::move(socket)) {
        // Each message is written as a single frame. Reads accept messages up to 64 MiB (67108864
        // bytes).
        ws.auto_fragment(false);
        ws.read_message_max(std::size_t{64} * 1024 * 1024);
    }

    std::size_t id;
    websocket::stream<beast::tcp_stream> ws;
    std::deque<Outgoing> queue;
    bool open = false;  // the opening handshake has completed
    // Set while a pump coroutine runs for this session, so start_pump never starts a second one.
    bool pumping = false;
    // Once set, enqueue drops every new item and the queue is already cleared.
    bool ended = false;
    bool silenced = false;  // end_with: nothing is answered or closed any more
};

// The inode of the socket at `local_port` connected to `remote_port`, as the
// system's TCP tables show it: 0 when none does.
std::uint64_t socket_inode(std::uint16_t local_port, std::uint16_t remote_port) {
    std::uint64_t inode = 0;
#if defined(__linux__)
    find_tcp_entry([&](const TcpEntry& e) {
        // Entries with inode 0 are skipped because no descriptor holds them, which would make
        // socket_held meaningless.
        if (e.local_port != local_port || e.remote_port != remote_port || e.inode == 0) return false;
        inode = e.inode;
        return true;
    });
#else
    (void)local_port;
    (void)remote_port;
#endif
    return inode;
}

// Whether any process holds the socket with this inode open.
bool socket_held(std::uint64_t inode) {
    // Descriptor links of sockets read as "socket:[<inode>]".
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (auto process = std::filesystem::directory_iterator("/proc", ec);
         !ec && process != std::filesystem::directory_iterator(); process.increment(ec)) {
        const std::string name = process->path().filename().string();
        // Only the numeric entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        for (auto fd = std::filesystem::directory_iterator(process->path() / "fd", fd_ec);
             !fd_ec && fd != std::filesystem::directory_iterator(); fd.increment(fd_ec)) {
            std::error_code link_ec;
            // A process that exits or a descriptor that cannot be read only skips that entry; the
            // scan goes on.
            if (std::filesystem::read_symlink(fd->path(), link_ec).string() == target && !link_ec) return true;
        }
    }
    return false;
}

}  // namespace

// The server's state lives on one thread (`io`); the test side reaches it by
// posting. Script and records are shared under `mutex`.
struct StandInRuntime::Impl {
    // First, so that it goes last: pending coroutines (and the sessions they
    // hold) are destroyed with it.
    asio::io_context io;
    // Keeps the thread serving after the listening socket has closed.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::ip::address address;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    // A list, because accept_loop keeps a reference to each acceptor and a vector would move them
    // as it grows.
    std::list<tcp::acceptor> small_window_acceptors;  // io thread only
    std::thread thread;
    std::vector<std::shared_ptr<Session>> sessions;  // io thread only; index = id - 1

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Script.
    Authorization authorization = Authorization::Accept;
    std::string token = "stand-in-token";
    std::string token_file = fresh_token_path();
    // Keyed by action. The payload goes into an "ack" reply to each frame with that action.
    std::map<std::string, json> acks;
    Handler handler;
    FrameObserver observer;
    bool reject_handshakes = false;
    bool silent_handshakes = false;
    std::chrono::milliseconds handshake_delay{0};
    struct Ending {
        std::string bytes;
        std::optional<std::string> action;  // only a frame with this action
    };
    // Fires once: the first frame that matches clears it.
    std::optional<Ending> end_next;
    struct Pause {
        std::optional<std::string> action;  // only after a frame with this action
    };
    std::optional<Pause> pause_after;
    // Records; per connection vectors are indexed by id - 1.
    std::vector<ReceivedFrame> frames;
    std::vector<std::optional<UpgradeRequest>> upgrades;
    std::vector<bool> ended;
    std::vector<std::vector<std::string>> pongs;
    std::vector<std::uint64_t> client_inodes;  // 0: not known
    std::size_t open_connections = 0;
    // io thread: reading stays stopped while set.
    bool reading_paused = false;
    // Its expiry is the largest time point, so a wait ends only when the timer is cancelled.
    asio::steady_timer reading_resumed{io, asio::steady_timer::time_point::max()};

    explicit Impl(const Options& options)
        : address(asio::ip::make_address(options.address)), acceptor(io, tcp::endpoint(address, options.port)) {
        // With port 0 in the options the system picks the port, so it is read back from the bound
        // socket.
        port = acceptor.local_endpoint().port();
        // Spawned before the thread starts running, so accepting begins as soon as io runs.
        asio::co_spawn(io, accept_loop(acceptor), asio::detached);
        thread = std::thread([this] {
            // Marks this thread, so that run_on_io called from the server's own handlers runs at
            // once instead of waiting for itself.
            t_running = this;
            io.run();
        });
    }

    void stop() {
        // Sockets are closed on the io thread, which owns them, and only then is the loop stopped
        // and joined.
        run_on_io([this] {
            error_code ec;
            acceptor.close(ec);
            for (auto& a : small_window_acceptors) a.close(ec);
            for (auto& s : sessions) beast::get_lowest_layer(s->ws).close();
        });
        io.stop();
        thread.join();
    }

    template <class F>
    void run_on_io(F f) {
        // Posting from the io thread and then waiting would never finish, because the posted work
        // needs this same thread.
        if (t_running == this) {
            f();
            return;
        }
        std::promise<void> done;
        auto finished = done.get_future();
        // Capturing by reference is fine because this call waits until f has run.
        asio::post(io, [&] {
            f();
            done.set_value();
        });
        finished.wait();
    }

    // ---- io thread

    std::shared_ptr<Session> session(std::size_t connection) {
        if (sessions.empty()) return nullptr;
        // Connection 0 means the newest session. A number past the end gives null.
        if (connection == 0) return sessions.back();
        if (connection > sessions.size()) return nullptr;
        return sessions[connection - 1];
    }

    asio::awaitable<void> accept_loop(tcp::acceptor& listener) {
        for (;;) {
            auto [ec, socket] = co_await listener.async_accept(use_tuple);
            // A closed listener ends its loop, since the failed accept is then expected. Other
            // accept errors are retried.
            if (!listener.is_open()) co_return;
            if (ec) continue;
            error_code local_ec, remote_ec;
            const auto local = socket.local_endpoint(local_ec);
            const auto remote = socket.remote_endpoint(remote_ec);
            const std::uint64_t client_inode =
                local_ec || remote_ec ? 0 : socket_inode(remote.port(), local.port());
            // The id is the position plus one, so sessions[id - 1] and every record vector line
            // up.
            auto s = std::make_shared<Session>(sessions.size() + 1, std::move(socket));
            sessions.push_back(s);
            {
                std::lock_guard lock(mutex);
                // All per-connection records grow together under the lock, so id - 1 indexes each
                // of them.
                upgrades.emplace_back();
                ended.push_back(false);
                pongs.emplace_back();
                client_inodes.push_back(client_inode);
            }
            asio::co_spawn(io, run_session(s), asio::detached);
        }
    }

    asio::awaitable<void> run_session(std::shared_ptr<Session> s) {
        bool silent;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex);
            // The script is read once per connection; later changes affect only new connections.
            silent = silent_handshakes;
            delay = handshake_delay;
        }
        if (silent) {
            // No HTTP response is ever sent. The client waits while its bytes are drained.
            s->silenced = true;
            co_return co_await drain(s);
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The request is read by hand instead of letting Beast accept it, so that the target and
        // headers can be recorded and the upgrade refused.
        auto [read_ec, read_n] = co_await http::async_read(s->ws.next_layer(), buffer, request, use_tuple);
        if (read_ec) co_return end_session(*s);

        UpgradeRequest upgrade{std::string(request.target()), {}};
        for (const auto& field : request.base())
            upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        bool reject;
        {
            std::lock_guard lock(mutex);
            upgrades[s->id - 1] = std::move(upgrade);
            reject = reject_handshakes;
        }
        if (reject) {
            // Answers 403 with the request's HTTP version, then closes.
            http::response<http::string_body> response{http::status::forbidden, request.version()};
            response.body() = "refused by the stand-in runtime";
            response.prepare_payload();
            co_await http::async_write(s->ws.next_layer(), response, use_tuple);
            co_return end_session(*s);
        }

        // Records pong payloads per connection. Other control frames are ignored here.
        s->ws.control_callback([this, id = s->id](websocket::frame_type kind, beast::string_view payload) {
            if (kind != websocket::frame_type::pong) return;
            std::lock_guard lock(mutex);
            pongs[id - 1].emplace_back(payload);
        });
        if (delay.count() > 0) {
            asio::steady_timer timer(io, delay);
            // The timer's result is ignored; the delay only holds back the handshake answer.
            co_await timer.async_wait(use_tuple);
        }
        // Completes the handshake from the request already read, so nothing is read twice.
        auto [accept_ec] = co_await s->ws.async_accept(request, use_tuple);
        if (accept_ec) co_return end_session(*s);
        s->open = true;
        {
            std::lock_guard lock(mutex);
            ++open_connections;
        }
        changed.notify_all();
        // Items queued before the handshake finished are sent now.
        if (!s->queue.empty()) start_pump(s);

        for (;;) {
            beast::flat_buffer message;
            auto [ec, n] = co_await s->ws.async_read(message, use_tuple);
            // silenced is set by an End or HalfClose send, which also cancels this read.
            if (ec || s->silenced) break;
            ReceivedFrame frame{s->id, !s->ws.got_text(), beast::buffers_to_string(message.data())};
            FrameObserver notify;
            std::optional<std::string> ending;
            {
                std::lock_guard lock(mutex);
                frames.push_back(frame);
                // The observer is copied under the lock and called after it is released, so it may
                // call methods of this runtime that take the mutex.
                notify = observer;
                auto matches = [&](const std::optional<std::string>& action) {
                    // No action matches every frame. Otherwise only a text frame whose action
                    // equals it matches, so binary frames never match.
                    return !action || (!frame.binary && action_of(frame.text) == action);
                };
                if (pause_after && matches(pause_after->action)) {
                    pause_after.reset();
                    reading_paused = true;
                }
                // exchange clears end_next so the ending is used only once.
                if (end_next && matches(end_next->action)) ending = std::exchange(end_next, std::nullopt)->bytes;
            }
            changed.notify_all();
            if (notify) notify(frame);
            // An ending replaces the normal answer, so the frame that triggers it gets no reply.
            if (ending) enqueue(s, {Outgoing::Kind::End, std::move(*ending), {}});
            else if (!frame.binary) respond(s, frame.text);
            // Loops because the timer is also cancelled by End or HalfClose sends; the wait ends
            // only once reading is resumed or the session is silenced.
            while (reading_paused && !s->silenced) {
                reading_resumed.expires_at(asio::steady_timer::time_point::max());
                co_await reading_resumed.async_wait(use_tuple);
            }
            if (s->silenced) break;
        }
        // A silenced session drains instead of closing, so its socket stays open for the client to
        // see.
        if (s->silenced) co_return co_await drain(s);
        end_session(*s);
    }

    // A silenced connection: reads and drops whatever arrives, so that the
    // client's end shows, and keeps the socket open until the server stops.
    // While reading is stopped it only watches for the client's end.
    asio::awaitable<void> drain(std::shared_ptr<Session> s) {
        auto& socket = beast::get_lowest_layer(s->ws).socket();
        asio::steady_timer tick(io);
        bool gone = false;
        // While reading is stopped, the socket is polled every 20 ms, so that the client's end is
        // noticed without reading its bytes.
        while (reading_paused && !(gone = peer_has_ended(socket))) {
            tick.expires_after(std::chrono::milliseconds(20));
            co_await tick.async_wait(use_tuple);
        }
        char chunk[4096];
        // Reads until any error, such as end of stream or reset, and drops the data.
        while (!gone) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
            if (ec) gone = true;
        }
        {
            std::lock_guard lock(mutex);
            // ended is set only once the client itself has finished.
            ended[s->id - 1] = true;
        }
        changed.notify_all();
    }

    void end_session(Session& s) {
        s.ended = true;
        // Items not yet sent are dropped, so nothing more goes out on this connection.
        s.queue.clear();
        beast::get_lowest_layer(s.ws).close();
        {
            std::lock_guard lock(mutex);
            ended[s.id - 1] = true;
        }
        changed.notify_all();
    }

    void respond(const std::shared_ptr<Session>& s, const std::string& text) {
        const json frame = json::parse(text, nullptr, false);
        const auto found = action_in(frame);
        if (!found) return;
        const std::string& action = *found;

        Handler hook;
        Authorization auth;
        std::string token_text, file;
        std::optional<json> ack;
        {
            std::lock_guard lock(mutex);
            // Copied under the lock so that the handler runs without it.
            hook = handler;
            auth = authorization;
            token_text = token;
            file = token_file;
            if (auto it = acks.find(action); it != acks.end()) ack = it->second;
        }

        if (hook) {
            std::optional<json> reply;
            // A throwing handler is logged and counts as no reply, so the built-in answers below
            // still apply.
            try {
                reply = hook(frame);
            } catch (const std::exception& e) {
                std::cerr << "stand-in runtime: handler failed: " << e.what() << '\n';
            }
            // A handler reply replaces every built-in answer. A nullopt falls through to them.
            if (reply) return enqueue(s, {Outgoing::Kind::Text, dump(*reply), {}});
        }
        // With Silent, authorization requests get no answer, but acks below still apply.
        if (auth != Authorization::Silent) {
            if (action == "request-external-authorization") {
                // The uuid of the request is echoed back; it is "" when missing or not a string.
                json uuid = "";
                if (auto p = frame.find("payload"); p != frame.end() && p->is_object()) {
                    if (auto u = p->find("uuid"); u != p->end() && u->is_string()) uuid = *u;
                }
                const json reply = {{"action", "external-authorization-response"},
                                    {"payload", {{"uuid", uuid}, {"token", token_text}, {"file", file}}}};
                return enqueue(s, {Outgoing::Kind::Text, dump(reply), {}});
            }
            if (action == "request-authorization") {
                const json reply = {{"action", "authorization-response"},
                                    {"payload", {{"success", auth == Authorization::Accept}}}};
                return enqueue(s, {Outgoing::Kind::Text, dump(reply), {}});
            }
        }
        if (ack) {
            const auto id = frame.find("messageId");
            // correlationId echoes the frame's messageId, or is null when it has none.
            const json reply = {{"action", "ack"},
                                {"correlationId", id == frame.end() ? json(nullptr) : *id},
                                {"payload", *ack}};
            enqueue(s, {Outgoing::Kind::Text, dump(reply), {}});
        }
    }

    void enqueue(const std::shared_ptr<Session>& s, Outgoing item) {
        // A connection number that matches no session gives null, and the item is dropped.
        if (!s || s->ended || s->silenced) return;
        s->queue.push_back(std::move(item));
        // Before the handshake the item only waits; run_session starts the pump once the session
        // opens.
        if (s->open) start_pump(s);
    }

    void start_pump(const std::shared_ptr<Session>& s) {
        if (s->pumping) return;
        s->pumping = true;
        asio::co_spawn(io, pump(s), asio::detached);
    }

    asio::awaitable<void> pump(std::shared_ptr<Session> s) {
        // Items left when the session ends or is silenced are never sent.
        while (!s->queue.empty() && !s->ended && !s->silenced) {
            Outgoing item = std::move(s->queue.front());
            s->queue.pop_front();
            try {
                co_await send(*s, item);
            } catch (const std::exception& e) {
                // Oversized control payloads, mostly: Beast refuses them.
                std::cerr << "stand-in runtime: cannot send: " << e.what() << '\n';
            }
        }
        // Cleared after the loop, so a later enqueue starts a new pump.
        s->pumping = false;
    }

    asio::awaitable<void> send(Session& s, const Outgoing& item) {
        auto& socket = beast::get_lowest_layer(s.ws).socket();
        error_code ec;
        switch (item.kind) {
            case Outgoing::Kind::Text:
            case Outgoing::Kind::Binary:
                // The mode is set per item, so text and binary messages can follow each other.
                s.ws.text(item.kind == Outgoing::Kind::Text);
                co_await s.ws.async_write(asio::buffer(item.data), use_tuple);
                break;
            case Outgoing::Kind::Ping:
                co_await s.ws.async_ping(websocket::ping_data(item.data), use_tuple);
                break;
            case Outgoing::Kind::Pong:
                co_await s.ws.async_pong(websocket::ping_data(item.data), use_tuple);
                break;
            case Outgoing::Kind::Close: {
                websocket::close_reason reason;
                // Without a code the default reason is used, and the close frame has no code.
                if (item.code) reason = websocket::close_reason(static_cast<websocket::close_code>(*item.code), item.data);
                co_await s.ws.async_close(reason, use_tuple);
                break;
            }
            case Outgoing::Kind::Raw:
                // Written straight to the socket, bypassing WebSocket framing.
                co_await asio::async_write(socket, asio::buffer(item.data), use_tuple);
                break;
            case Outgoing::Kind::End:
            case Outgoing::Kind::HalfClose:
                // Beast reads no more (its pending read is cancelled): the
                // session drains the socket instead.
                s.silenced = true;
                beast::get_lowest_layer(s.ws).cancel();
                // Wakes a read loop held by stop_reading_after_next_frame, so it sees silenced and
                // moves on to draining.
                reading_resumed.cancel();
                if (item.kind == Outgoing::Kind::End) co_await asio::async_write(socket, asio::buffer(item.data), use_tuple);
                else socket.shutdown(tcp::socket::shutdown_send, ec);
                break;
            case Outgoing::Kind::Shutdown:
                socket.shutdown(tcp::socket::shutdown_both, ec);
                socket.close(ec);
                break;
            case Outgoing::Kind::Reset:
                // Linger on with a zero timeout makes the close abort the connection with a reset.
                socket.set_option(asio::socket_base::linger(true, 0), ec);
                socket.close(ec);
                break;
        }
    }

    void post_send(std::size_t connection, Outgoing item) {
        // The session is looked up when the post runs on the io thread, so connection 0 means the
        // newest session at that moment.
        asio::post(io, [this, connection, item = std::move(item)]() mutable { enqueue(session(connection), std::move(item)); });
    }

    template <class Pred>
    bool wait_until(std::chrono::milliseconds timeout, Pred pred) const {
        std::unique_lock lock(mutex);
        // Gives the predicate's value at wake-up, so false means it still failed when the timeout
        // ran out.
        return changed.wait_for(lock, timeout, pred);
    }
};

StandInRuntime::StandInRuntime() : StandInRuntime(Options{}) {}
StandInRuntime::StandInRuntime(Options options) : impl_(std::make_unique<Impl>(options)) {}
// Stops the io thread before Impl and its sockets are destroyed.
StandInRuntime::~StandInRuntime() { impl_->stop(); }

std::uint16_t StandInRuntime::port() const { return impl_->port; }

void StandInRuntime::set_authorization(Authorization authorization) {
    std::lock_guard lock(impl_->mutex);
    impl_->authorization = authorization;
}
void StandInRuntime::set_token(std::string token) {
    std::lock_guard lock(impl_->mutex);
    impl_->token = std::move(token);
}
std::string StandInRuntime::token() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->token;
}
void StandInRuntime::set_token_file(std::string path) {
    std::lock_guard lock(impl_->mutex);
    impl_->token_file = std::move(path);
}
std::string StandInRuntime::token_file() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->token_file;
}
void StandInRuntime::set_ack(std::string action, json payload) {
    std::lock_guard lock(impl_->mutex);
    impl_->acks[std::move(action)] = std::move(payload);
}
void StandInRuntime::clear_acks() {
    std::lock_guard lock(impl_->mutex);
    impl_->acks.clear();
}
void StandInRuntime::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}
void StandInRuntime::set_frame_observer(FrameObserver observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}
void StandInRuntime::set_reject_handshakes(bool reject) {
    std::lock_guard lock(impl_->mutex);
    impl_->reject_handshakes = reject;
}
void StandInRuntime::set_silent_handshakes(bool silent) {
    std::lock_guard lock(impl_->mutex);
    impl_->silent_handshakes = silent;
}
void StandInRuntime::set_handshake_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->handshake_delay = delay;
}
void StandInRuntime::end_next_frame_with(std::string bytes, std::optional<std::string> action) {
    std::lock_guard lock(impl_->mutex);
    impl_->end_next = Impl::Ending{std::move(bytes), std::move(action)};
}
void StandInRuntime::stop_reading_after_next_frame(std::optional<std::string> action) {
    std::lock_guard lock(impl_->mutex);
    impl_->pause_after = Impl::Pause{std::move(action)};
}
void StandInRuntime::resume_reading() {
    // Runs on the io thread because reading_paused belongs to it. The cancel wakes a read loop
    // waiting on the timer.
    impl_->run_on_io([this] {
        impl_->reading_paused = false;
        impl_->reading_resumed.cancel();
    });
}
std::vector<std::string> StandInRuntime::pongs(std::size_t connection) const {
    std::lock_guard lock(impl_->mutex);
    // Unlike the send calls, 0 does not mean the newest connection here; it gives an empty list.
    if (connection == 0 || connection > impl_->pongs.size()) return {};
    return impl_->pongs[connection - 1];
}
std::optional<bool> StandInRuntime::client_socket_open(std::size_t connection) const {
    std::uint64_t inode = 0;
    {
        std::lock_guard lock(impl_->mutex);
        // 0 means the newest connection.
        if (connection == 0) connection = impl_->client_inodes.size();
        if (connection == 0 || connection > impl_->client_inodes.size()) return std::nullopt;
        inode = impl_->client_inodes[connection - 1];
    }
    // The client's socket was not found when the connection was accepted, or the platform is not
    // Linux, so it cannot be known.
    if (inode == 0) return std::nullopt;
    return socket_held(inode);
}
std::size_t StandInRuntime::unread_bytes(std::size_t connection) const {
    std::size_t n = 0;
    impl_->run_on_io([&] {
        if (auto s = impl_->session(connection)) {
            error_code ec;
            // Bytes the system holds for this socket that have not been read yet. An error or an
            // unknown session gives 0.
            n = beast::get_lowest_layer(s->ws).socket().available(ec);
        }
    });
    return n;
}
std::uint16_t StandInRuntime::listen_with_receive_buffer(int bytes) {
    std::uint16_t port = 0;
    error_code ec;
    impl_->run_on_io([&] {
        tcp::acceptor listener(impl_->io);
        const tcp::endpoint local(impl_->address, 0);
        listener.open(local.protocol(), ec);
        // The size is set before listen, so the accepted sockets take the small receive buffer.
        if (!ec) listener.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
        if (!ec) listener.bind(local, ec);
        if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) port = listener.local_endpoint(ec).port();
        if (ec) return;
        // Kept in the list so that the reference given to accept_loop stays valid.
        auto& kept = impl_->small_window_acceptors.emplace_back(std::move(listener));
        asio::co_spawn(impl_->io, impl_->accept_loop(kept), asio::detached);
    });
    // The error is rethrown on the calling thread after the io thread has finished.
    if (ec) throw std::runtime_error("stand-in runtime: cannot listen: " + ec.message());
    return port;
}
void StandInRuntime::refuse_connections() {
    impl_->run_on_io([this] {
        error_code ec;
        // Only the listeners close; connections already accepted stay open.
        impl_->acceptor.close(ec);
        for (auto& a : impl_->small_window_acceptors) a.close(ec);
    });
}

std::vector<ReceivedFrame> StandInRuntime::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}
std::vector<std::string> StandInRuntime::texts() const { return texts(0); }
std::vector<std::string> StandInRuntime::texts(std::size_t connection) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (const auto& f : impl_->frames)
        if (connection == 0 || f.connection == connection) out.push_back(f.text);
    return out;
}
bool StandInRuntime::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->wait_until(timeout, [&] { return impl_->frames.size() >= count; });
}
std::size_t StandInRuntime::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open_connections;
}
bool StandInRuntime::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->wait_until(timeout, [&] { return impl_->open_connections >= count; });
}
bool StandInRuntime::wait_for_disconnect(std::size_t connection, std::chrono::milliseconds timeout) const {
    return impl_->wait_until(timeout, [&] {
        // Connection 0 or one not yet accepted never satisfies the wait, so it runs until the
        // timeout.
        return connection >= 1 && connection <= impl_->ended.size() && impl_->ended[connection - 1];
    });
}
std::optional<UpgradeRequest> StandInRuntime::upgrade_request(std::size_t connection) const {
    std::lock_guard lock(impl_->mutex);
    if (connection == 0 || connection > impl_->upgrades.size()) return std::nullopt;
    return impl_->upgrades[connection - 1];
}

void StandInRuntime::send_json(const json& message, std::size_t connection) {
    // Serialized on the calling thread, then queued like any other text frame.
    impl_->post_send(connection, {Outgoing::Kind::Text, dump(message), {}});
}
void StandInRuntime::send_text(std::string text, std::size_t connection) {
    impl_->post_send(connection, {Outgoing::Kind::Text, std::move(text), {}});
}
void StandInRuntime::send_binary(std::string bytes, std::size_t connection) {
    impl_->post_send(connection, {Outgoing::Kind::Binary, std::move(bytes), {}});
}
void StandInRuntime::send_ping(std::string bytes, std::size_t connection) {
    impl_->post_send(connection, {Outgoing::Kind::Ping, std::move(bytes), {}});
}
void StandInRuntime::send_pong(std::string bytes, std::size_t connection) {
    impl_->post_send(connection, {Outgoing::Kind::Pong, std::move(bytes), {}});
}
void StandInRuntime::send_close(std::optional<std::uint16_t> code, std::string reason, std::size_t connection) {
    impl_->post_send(connection, {Outgoing::Kind::Close, std::move(reason), code});
}
void StandInRuntime::send_raw(std::string bytes, std::size_t connection) {
    impl_->post_send(connection, {Outgoing::Kind::Raw, std::move(bytes), {}});
}
void StandInRuntime::end_with(std::string bytes, std::size_t connection) {
    // After these bytes the connection reads nothing more as WebSocket data and drains until the
    // client ends.
    impl_->post_send(connection, {Outgoing::Kind::End, std::move(bytes), {}});
}
void StandInRuntime::half_close(std::size_t connection) {
    impl_->post_send(connection, {Outgoing::Kind::HalfClose, {}, {}});
}
void StandInRuntime::close_socket(std::size_t connection) {
    impl_->post_send(connection, {Outgoing::Kind::Shutdown, {}, {}});
}
void StandInRuntime::reset_socket(std::size_t connection) {
    impl_->post_send(connection, {Outgoing::Kind::Reset, {}, {}});
}

}  // namespace tarvelo::testing
