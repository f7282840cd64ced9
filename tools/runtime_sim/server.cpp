/*
 * Runs a WebSocket server on its own thread around one io_context. accept_loop makes a Session for
 * each connection and spawns run_session, which completes the handshake and hands every incoming
 * frame to the Hub. The Hub answers through send, which queues the serialized JSON and starts at
 * most one pump coroutine per session, so frames go out in order. end_session and shut_down take
 * sessions out of the map before telling the Hub they closed. stop() posts shut_down to the server
 * thread and waits on the finished flag, which the thread sets once io.run returns.
 */
#include "runtime_sim/server.h"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tarvelo::runtime_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Awaited operations yield an (error_code, result) tuple instead of throwing, so each await checks
// the error itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Compact single-line output; invalid UTF-8 in strings is replaced instead of making dump throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// ended is set once and never cleared; after it, nothing more is read or sent. writing is true
// while a pump coroutine is running for the session.
struct Session {
    Session(ConnectionId id, tcp::socket socket) : id(id), ws(std::move(socket)) {}

    ConnectionId id;
    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::string> queue;
    bool writing = false;
    bool ended = false;
};

// A literal address is used as is; otherwise the name is resolved and the first result taken.
// Failure throws, aborting Server construction.
tcp::endpoint listen_endpoint(asio::io_context& io, const std::string& host, std::uint16_t port) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) return {address, port};
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) throw std::runtime_error("cannot resolve " + host + ": " + ec.message());
    return results.begin()->endpoint();
}

}  // namespace

// Everything below runs on the server's thread, except stop() and wait().
struct Server::Impl {
    // First, so that it goes last: suspended coroutines, and the sessions
    // they hold, are destroyed with it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::signal_set signals{io};
    LogLine frame_log;
    LogLine warn;
    Hub hub;
    // Holds only sessions not yet ended; send looks ids up here, so messages for a closed
    // connection are dropped.
    std::map<ConnectionId, std::shared_ptr<Session>> sessions;
    std::uint16_t port = 0;
    // Ids start at 1 and are never reused within one server.
    ConnectionId last_id = 0;
    bool stopping = false;

    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;
    std::thread thread;

    explicit Impl(Options& options)
        : frame_log(std::move(options.frame_log)),
          warn(options.warn ? std::move(options.warn)
                            : LogLine([](std::string_view line) { std::cerr << "tarvelo_runtime_sim: " << line << '\n'; })),
          hub(Hub::Options{std::move(options.version), options.token_folder, std::move(options.failing_actions),
                       options.ack_channel_messages_at_once},
              [this](ConnectionId connection, const json& message) { send(connection, message); },
              [this](std::string_view line) { warn(line); }) {
        // Any failure here or while listening throws before the thread exists, so nothing needs
        // joining.
        const tcp::endpoint endpoint = listen_endpoint(io, options.host, options.port);
        error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        // Each step runs only if the previous one succeeded; the first error is the one reported.
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) throw std::runtime_error("cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + ec.message());
        // Read back from the socket so that port 0 yields the port the system assigned.
        port = acceptor.local_endpoint().port();

        if (options.stop_on_signals) {
            signals.add(SIGINT);
            signals.add(SIGTERM);
            // Cancelling the set in shut_down completes this with an error, which is ignored.
            signals.async_wait([this](const error_code& error, int) {
                if (!error) shut_down();
            });
        }
        asio::co_spawn(io, accept_loop(), asio::detached);
        // finished is set only after io.run returns, which happens after shut_down calls io.stop.
        thread = std::thread([this] {
            io.run();
            std::lock_guard lock(mutex);
            finished = true;
            finished_changed.notify_all();
        });
    }

    // Produces lines such as "#3 <- {...}"; nothing is built when no frame log is set.
    void log(const Session& s, std::string_view what, std::string_view text = {}) {
        if (!frame_log) return;
        std::string line = "#" + std::to_string(s.id) + " " + std::string(what);
        if (!text.empty()) line += " " + std::string(text);
        frame_log(line);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            // Closing the acceptor completes the pending accept; checking stopping first ends the
            // loop then, while other accept errors are just retried.
            if (stopping || !acceptor.is_open()) co_return;
            if (ec) continue;
            // Small frames both ways: without this, Nagle's algorithm and the
            // peer's delayed acknowledgements hold a frame back ~40 ms.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto s = std::make_shared<Session>(++last_id, std::move(socket));
            // Registered before the session coroutine starts, so the Hub can send to it as soon as
            // it is opened.
            sessions[s->id] = s;
            asio::co_spawn(io, run_session(s), asio::detached);
        }
    }

    asio::awaitable<void> run_session(std::shared_ptr<Session> s) {
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = std::chrono::seconds(30);
        // No idle timeout and no pings: a silent connection stays open until either side closes
        // it.
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        s->ws.set_option(timeout);
        s->ws.read_message_max(std::size_t{64} * 1024 * 1024);

        auto [accept_ec] = co_await s->ws.async_accept(use_tuple);
        // shut_down may have ended the session while the handshake was pending.
        if (accept_ec || s->ended) {
            s->ended = true;
            sessions.erase(s->id);
            co_return;
        }
        error_code ignored;
        const auto remote = beast::get_lowest_layer(s->ws).socket().remote_endpoint(ignored);
        log(*s, "open", remote.address().to_string() + ":" + std::to_string(remote.port()));
        hub.opened(s->id);

        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await s->ws.async_read(buffer, use_tuple);
            // A peer close shows up as a read error; end_session does nothing if the session
            // already ended.
            if (ec || s->ended) break;
            const std::string text = beast::buffers_to_string(buffer.data());
            log(*s, "<-", text);
            hub.received(s->id, text);
        }
        end_session(s);
    }

    void send(ConnectionId connection, const json& message) {
        const auto it = sessions.find(connection);
        if (it == sessions.end() || it->second->ended) return;
        const auto& s = it->second;
        std::string text = dump(message);
        log(*s, "->", text);
        s->queue.push_back(std::move(text));
        // Beast allows one outstanding write per stream, so a single pump drains the queue and
        // later sends only append to it.
        if (!s->writing) {
            s->writing = true;
            asio::co_spawn(io, pump(s), asio::detached);
        }
    }

    asio::awaitable<void> pump(std::shared_ptr<Session> s) {
        while (!s->queue.empty() && !s->ended) {
            // Moved into a local so the text outlives the asynchronous write.
            const std::string text = std::move(s->queue.front());
            s->queue.pop_front();
            s->ws.text(true);
            auto [ec, n] = co_await s->ws.async_write(asio::buffer(text), use_tuple);
            if (ec) {
                end_session(s);
                break;
            }
        }
        // Messages queued during the last write were already taken by the loop test, so clearing
        // the flag here loses none.
        s->writing = false;
    }

    // Closing the socket makes any pending read or write fail. The session is erased before
    // hub.closed, so replies the Hub sends to it are dropped.
    void end_session(const std::shared_ptr<Session>& s) {
        if (s->ended) return;
        s->ended = true;
        s->queue.clear();
        error_code ignored;
        beast::get_lowest_layer(s->ws).socket().close(ignored);
        log(*s, "closed");
        sessions.erase(s->id);
        hub.closed(s->id);
    }

    // Marking every session ended first means sends the Hub makes from hub.closed reach none of
    // the closing connections. Suspended coroutines are destroyed along with io.
    void shut_down() {
        if (stopping) return;
        stopping = true;
        error_code ignored;
        acceptor.close(ignored);
        signals.cancel(ignored);
        // Every connection ends; nothing further reaches the others meanwhile.
        for (auto& [id, s] : sessions) s->ended = true;
        const auto ending = std::move(sessions);
        sessions.clear();
        for (const auto& [id, s] : ending) {
            beast::get_lowest_layer(s->ws).socket().close(ignored);
            log(*s, "closed");
            hub.closed(id);
        }
        io.stop();
    }

    // Posting runs shut_down on the server thread. If that thread has already finished, the post
    // never runs, but finished is already true, so wait returns at once.
    void stop() {
        asio::post(io, [this] { shut_down(); });
        wait();
    }

    void wait() {
        std::unique_lock lock(mutex);
        finished_changed.wait(lock, [this] { return finished; });
    }

    ~Impl() {
        if (thread.joinable()) {
            // A thread cannot join itself, so when the last owner is released on the server
            // thread, it is detached instead.
            if (thread.get_id() == std::this_thread::get_id()) thread.detach();
            else {
                stop();
                thread.join();
            }
        }
    }
};

// Impl takes Options by reference and moves its fields out.
Server::Server(Options options) : impl_(std::make_unique<Impl>(options)) {}
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port; }

void Server::stop() { impl_->stop(); }
void Server::wait() { impl_->wait(); }

}  // namespace tarvelo::runtime_sim
