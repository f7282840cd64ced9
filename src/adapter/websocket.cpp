#include "adapter/websocket.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/inheritance.h"
#include "support/async/waiter.h"
#include "support/debug_text.h"

namespace tarvelo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Channel payloads can be large; the limit still bounds what one message may
// take from memory.
constexpr std::size_t kReadMessageMax = std::size_t{64} * 1024 * 1024;
constexpr std::size_t kKeptBufferCapacity = std::size_t{1} * 1024 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

std::string_view os_error_kind(const error_code& ec) {
    namespace e = asio::error;
    if (ec == e::connection_reset) return "ConnectionReset";
    if (ec == e::connection_aborted) return "ConnectionAborted";
    if (ec == e::connection_refused) return "ConnectionRefused";
    if (ec == e::not_connected) return "NotConnected";
    if (ec == e::broken_pipe) return "BrokenPipe";
    if (ec == e::timed_out) return "TimedOut";
    if (ec == e::interrupted) return "Interrupted";
    if (ec == e::would_block || ec == e::try_again) return "WouldBlock";
    if (ec == e::network_down) return "NetworkDown";
    if (ec == e::network_unreachable) return "NetworkUnreachable";
    if (ec == e::host_unreachable) return "HostUnreachable";
    return "Other";
}

std::string_view protocol_error_name(websocket::error e) {
    using E = websocket::error;
    switch (e) {
        case E::bad_opcode: return "BadOpcode";
        case E::bad_data_frame: return "BadDataFrame";
        case E::bad_continuation: return "BadContinuation";
        case E::bad_reserved_bits: return "BadReservedBits";
        case E::bad_control_fragment: return "BadControlFragment";
        case E::bad_control_size: return "BadControlSize";
        case E::bad_unmasked_frame: return "BadUnmaskedFrame";
        case E::bad_masked_frame: return "BadMaskedFrame";
        case E::bad_size: return "BadSize";
        case E::bad_close_code: return "BadCloseCode";
        case E::bad_close_size: return "BadCloseSize";
        case E::bad_close_payload: return "BadClosePayload";
        case E::partial_deflate_block: return "PartialDeflateBlock";
        default: return {};
    }
}

// Debug text of a read error: the name of its kind, with any detail in
// parentheses. The forms, kept stable because they end up in log lines:
//   Io(Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" })
//       an operating-system error: errno (the Winsock code on Windows), a kind
//       out of ConnectionReset, ConnectionAborted, ConnectionRefused,
//       NotConnected, BrokenPipe, TimedOut, Interrupted, WouldBlock,
//       NetworkDown, NetworkUnreachable, HostUnreachable, Other, and the
//       system's message
//   AlreadyClosed             the socket was closed on this side (close_socket),
//                             or the stream had already failed in a write
//   Protocol(BadOpcode)       the peer broke the framing rules; the names are
//                             those of protocol_error_name above
//   Utf8                      a text message that is not UTF-8
//   Capacity(MessageTooLong)  a message above kReadMessageMax
//   Other("...")              anything else, with the error's message
// End of file and a finished closing handshake are not errors: the reader
// sees EndOfStream for them.
std::string read_error_debug(const error_code& ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return "AlreadyClosed";
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
        const auto e = static_cast<websocket::error>(ec.value());
        if (e == websocket::error::bad_frame_payload) return "Utf8";
        if (e == websocket::error::message_too_big || e == websocket::error::buffer_overflow)
            return "Capacity(MessageTooLong)";
        if (auto name = protocol_error_name(e); !name.empty()) return "Protocol(" + std::string(name) + ")";
    }
    if (ec.category() == boost::system::system_category()) {
        std::string out = "Io(Os { code: " + std::to_string(ec.value()) + ", kind: ";
        out += os_error_kind(ec);
        out += ", message: ";
        append_quoted(out, ec.message());
        out += " })";
        return out;
    }
    return "Other(" + quoted(ec.message()) + ")";
}

// Removes a stack-allocated wake-up timer from its list however the waiting
// coroutine leaves (resumed, cancelled by an exception, or destroyed).
template <class List>
class WaiterEntry {
public:
    WaiterEntry(List& list, asio::steady_timer& timer) : list_(list), timer_(&timer) { list_.push_back(timer_); }
    ~WaiterEntry() {
        auto it = std::find(list_.begin(), list_.end(), timer_);
        if (it != list_.end()) list_.erase(it);
    }
    WaiterEntry(const WaiterEntry&) = delete;
    WaiterEntry& operator=(const WaiterEntry&) = delete;

private:
    List& list_;
    asio::steady_timer* timer_;
};

}  // namespace

using ReadWaiter = async::detail::Parked<void(error_code)>;

// Everything below runs on `strand`. A Beast read, once started, is never
// cancelled: the reader only cancels its wait for the next frame, so the
// stream stays usable and frames that arrive meanwhile are kept in `ready`.
// Ping, pong and close frames show up through the control callback while a
// read is in progress and are handed out at once.
struct WebSocketClient::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), ws(strand) {
        ws.auto_fragment(false);
        ws.read_message_max(kReadMessageMax);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            on_control(kind, std::string_view(payload.data(), payload.size()));
        });
    }

    asio::strand<asio::any_io_executor> strand;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;

    std::deque<Frame> ready;
    // Readers parked until a frame or an interruption comes; completed (and
    // so resumed on the strand) by whatever arrives.
    std::vector<std::shared_ptr<ReadWaiter>> read_waiters;
    bool interrupt_pending = false;  // interrupt_reads() not yet reported
    std::minstd_rand coin{std::random_device{}()};
    bool reading = false;      // a Beast read is in progress
    bool finished = false;     // the end or an error has been queued
    bool closed_here = false;  // close_socket was called

    bool writing = false;  // a write owns the stream's write side
    std::deque<asio::steady_timer*> write_waiters;

    void wake_readers() {
        for (auto& waiter : std::exchange(read_waiters, {})) waiter->complete(error_code());
    }

    void push(Frame frame) {
        ready.push_back(std::move(frame));
        wake_readers();
    }

    void on_control(websocket::frame_type kind, std::string_view payload) {
        switch (kind) {
            case websocket::frame_type::ping: push(PingFrame{bytes_of(payload)}); break;
            case websocket::frame_type::pong: push(PongFrame{bytes_of(payload)}); break;
            case websocket::frame_type::close:
                push(CloseFrame{static_cast<std::uint16_t>(ws.reason().code), std::string(payload)});
                break;
        }
    }

    void start_read() {
        reading = true;
        ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(error_code ec) {
        reading = false;
        if (!ec) {
            const auto data = buffer.cdata();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            if (ws.got_text())
                push(TextFrame{std::string(text)});
            else
                push(BinaryFrame{bytes_of(text)});
            buffer.clear();
            // Don't keep a large message's memory for the life of the connection.
            if (buffer.capacity() > kKeptBufferCapacity) buffer.shrink_to_fit();
            return;
        }
        finished = true;
        if (closed_here)
            push(ReadError{"AlreadyClosed"});
        else if (ec == websocket::error::closed || ec == asio::error::eof)
            push(EndOfStream{});
        else
            push(ReadError{read_error_debug(ec)});
    }

    void close_now() {
        closed_here = true;
        beast::get_lowest_layer(ws).close();
    }
};

namespace {

using Impl = WebSocketClient::Impl;

asio::awaitable<bool> connect_on_strand(std::shared_ptr<Impl> self, std::string host, std::uint16_t port,
                                        std::string target) {
    // A bracketed IPv6 literal keeps its brackets in the Host header only.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

    // No AI_ADDRCONFIG: a machine with only loopback addresses must still
    // resolve localhost.
    tcp::resolver resolver(self->strand);
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(name, std::to_string(port), tcp::resolver::numeric_service, use_tuple);
    if (resolve_ec) co_return false;

    auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(self->ws).async_connect(endpoints, use_tuple);
    if (connect_ec) co_return false;
    // Processes that the host starts from now on must not inherit the
    // connection (and keep it open after the host has closed it). Best
    // effort: a socket that stays inheritable still works.
    (void)platform::make_not_inheritable(
        static_cast<std::uintptr_t>(beast::get_lowest_layer(self->ws).socket().native_handle()));
    // Small frames that wait for answers: Nagle's algorithm against the
    // peer's delayed acknowledgements would hold them back ~40 ms.
    error_code ignored;
    beast::get_lowest_layer(self->ws).socket().set_option(tcp::no_delay(true), ignored);

    const std::string host_header = port == 80 ? host : host + ":" + std::to_string(port);
    auto [handshake_ec] = co_await self->ws.async_handshake(host_header, target, use_tuple);
    co_return !handshake_ec;
}

// The next frame; with `interruptible`, nullopt instead once an
// interruption is pending (it is then reported and cleared). When both are
// there, a coin decides which comes first.
asio::awaitable<std::optional<Frame>> read_on_strand(std::shared_ptr<Impl> self, bool interruptible) {
    // Only the wait below is cancelled, so every kind of cancellation is safe.
    // A cancellation that came before this coroutine first ran would be lost
    // by the reset, so it is checked first.
    const bool cancelled_early =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    if (cancelled_early) throw boost::system::system_error(asio::error::operation_aborted);
    for (;;) {
        const bool stop = interruptible && self->interrupt_pending;
        if (stop && (self->ready.empty() || (self->coin() & 1) != 0)) {
            self->interrupt_pending = false;
            co_return std::nullopt;
        }
        if (!self->ready.empty()) {
            Frame frame = std::move(self->ready.front());
            self->ready.pop_front();
            co_return frame;
        }
        if (self->finished) co_return Frame(EndOfStream{});
        if (!self->reading) {
            if (self->closed_here) {
                self->finished = true;
                co_return Frame(ReadError{"AlreadyClosed"});
            }
            self->start_read();
        }
        // A cancellation ends the wait early (operation_aborted throws).
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
            [](auto handler, std::shared_ptr<Impl> impl) {
                if (auto node = ReadWaiter::park(std::move(handler))) impl->read_waiters.push_back(std::move(node));
            },
            asio::use_awaitable, self);
        // Leave anything that arrived meanwhile for the next read.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

asio::awaitable<bool> write_on_strand(std::shared_ptr<Impl> self, std::string text) {
    // A frame is never abandoned halfway: that would break the stream.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (self->writing) {
        // The writer before us hands `writing` over and wakes us.
        asio::steady_timer turn(self->strand, asio::steady_timer::time_point::max());
        WaiterEntry entry(self->write_waiters, turn);
        co_await turn.async_wait(use_tuple);
    }
    self->writing = true;
    self->ws.text(true);
    auto [ec, written] = co_await self->ws.async_write(asio::buffer(text), use_tuple);
    if (self->write_waiters.empty()) {
        self->writing = false;
    } else {
        auto* next = self->write_waiters.front();
        self->write_waiters.pop_front();
        next->cancel();
    }
    co_return !ec;
}

}  // namespace

WebSocketClient::WebSocketClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() {
    try {
        close_socket();
    } catch (...) {
        // Out of memory for the handler: the socket goes with the last
        // operation that still holds it.
    }
}

asio::awaitable<Result<std::shared_ptr<WebSocketClient>, std::monostate>> WebSocketClient::connect(
    asio::any_io_executor executor, std::string host, std::uint16_t port, std::string target) {
    auto impl = std::make_shared<Impl>(executor);
    bool connected = false;
    try {
        connected = co_await asio::co_spawn(
            impl->strand, connect_on_strand(impl, std::move(host), port, std::move(target)), asio::use_awaitable);
    } catch (const std::exception&) {
        connected = false;
    }
    if (!connected) co_return Err{std::monostate{}};
    co_return std::shared_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

asio::awaitable<bool> WebSocketClient::write_text(std::string text) {
    return asio::co_spawn(impl_->strand, write_on_strand(impl_, std::move(text)), asio::use_awaitable);
}

namespace {

// On the strand already (the read loop runs there), the read is awaited in
// place instead of being spawned onto it.
asio::awaitable<std::optional<Frame>> read_from(std::shared_ptr<Impl> impl, bool interruptible) {
    if (impl->strand.running_in_this_thread()) co_return co_await read_on_strand(std::move(impl), interruptible);
    auto strand = impl->strand;
    co_return co_await asio::co_spawn(strand, read_on_strand(std::move(impl), interruptible), asio::use_awaitable);
}

asio::awaitable<Frame> read_frame(std::shared_ptr<Impl> impl) {
    co_return std::move(*co_await read_from(std::move(impl), false));
}

}  // namespace

// Not coroutines themselves: the operations hold the stream's state, never
// the client object, which may go while they are pending.
asio::awaitable<Frame> WebSocketClient::read() { return read_frame(impl_); }

asio::awaitable<std::optional<Frame>> WebSocketClient::read_or_interruption() {
    return read_from(impl_, true);
}

void WebSocketClient::interrupt_reads() {
    asio::dispatch(impl_->strand, [impl = impl_] {
        impl->interrupt_pending = true;
        impl->wake_readers();
    });
}

asio::any_io_executor WebSocketClient::executor() const { return impl_->strand; }

void WebSocketClient::close_socket() {
    asio::dispatch(impl_->strand, [impl = impl_] { impl->close_now(); });
}

}  // namespace tarvelo
