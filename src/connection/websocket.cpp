#include "connection/websocket.h"

#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "async/deadline.h"
#include "async/waiter.h"
#include "base/debug_text.h"
#include "connection/write_lane.h"
#include "platform/inheritance.h"
#include "platform/os_error.h"
#include "platform/sync.h"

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
//   AlreadyClosed             our side closed the socket before the read side
//                             ended: close_socket(), a write that failed
//                             halfway, or one that stopped waiting for room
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
    if (ec.category() == boost::system::system_category())
        return "Io(" + platform::OsError{ec.value(), std::string(os_error_kind(ec)), ec.message()}.debug() + ")";
    return "Other(" + quoted(ec.message()) + ")";
}

// A client frame's first bytes: FIN and the opcode, the mask bit and the
// length (7 bits, or 126 and 16 bits, or 127 and 64 bits), the masking key.
std::size_t frame_header_size(std::size_t payload) {
    return 2 + (payload < 126 ? 0 : payload <= 0xFFFF ? 2 : 8) + 4;
}

// One unfragmented, masked text frame.
std::string text_frame(std::string_view payload, std::uint32_t mask) {
    const std::size_t n = payload.size();
    const std::size_t header = frame_header_size(n);
    std::string frame(header + n, '\0');
    auto* out = reinterpret_cast<unsigned char*>(frame.data());
    out[0] = 0x81;
    std::size_t at = 2;
    if (n < 126) {
        out[1] = static_cast<unsigned char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        out[1] = 0x80 | 126;
        out[2] = static_cast<unsigned char>(n >> 8);
        out[3] = static_cast<unsigned char>(n);
        at = 4;
    } else {
        out[1] = 0x80 | 127;
        for (int i = 0; i < 8; ++i)
            out[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
        at = 10;
    }
    unsigned char key[8];
    for (int i = 0; i < 4; ++i) key[i] = key[i + 4] = static_cast<unsigned char>(mask >> (24 - 8 * i));
    std::memcpy(out + at, key, 4);

    unsigned char* body = out + header;
    const auto* in = reinterpret_cast<const unsigned char*>(payload.data());
    std::uint64_t wide_key;
    std::memcpy(&wide_key, key, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, in + i, 8);
        word ^= wide_key;
        std::memcpy(body + i, &word, 8);
    }
    for (; i < n; ++i) body[i] = in[i] ^ key[i % 4];
    return frame;
}

// Masking keys: the system's random source, so that the peer cannot predict
// the next key from the ones it has seen.
class MaskSource {
public:
    std::uint32_t draw() {
        std::lock_guard lock(mutex_);
        return static_cast<std::uint32_t>(device_());
    }

private:
    platform::Mutex mutex_;
    std::random_device device_;
};

using detail::make_turn;
using detail::WriteLane;

}  // namespace

using ReadWaiter = async::detail::Parked<void(error_code)>;

// The next layer under Beast's stream: reads go to the socket, writes
// through the lane, and the closing to the stream that owns both. A template
// only so that it can be declared ahead of its owner.
template <class Owner>
class LaneStream {
public:
    using executor_type = asio::any_io_executor;

    explicit LaneStream(Owner& owner) : owner_(&owner) {}

    executor_type get_executor() noexcept { return owner_->strand; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return owner_->lane.socket().async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, Owner* owner, const ConstBuffers& b) {
                // We never start a closing handshake: a close frame of ours
                // answers the peer's, or a peer that broke the rules.
                const bool closing = owner->lane.is_close_frame(b);
                if (closing) owner->read_side_ending();
                owner->lane.submit(b, closing, std::move(handler));
            },
            token, owner_, buffers);
    }

    friend void beast_close_socket(LaneStream& stream) { stream.owner_->close_socket_now(true); }

    // Beast's own teardown waits for the peer to end its side, without limit.
    template <class Handler>
    friend void async_teardown(beast::role_type, LaneStream& stream, Handler&& handler) {
        stream.owner_->teardown(std::forward<Handler>(handler));
    }

private:
    Owner* owner_;
};

// Reading runs on `strand`; writing belongs to the lane. A Beast read, once
// started, is never cancelled: the reader only cancels its wait for the next
// frame, so the stream stays usable and frames that arrive meanwhile are kept
// in `ready`. Ping, pong and close frames show up through the control
// callback while a read is in progress and are handed out at once.
struct WebSocketClient::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(const asio::any_io_executor& executor)
        : strand(asio::make_strand(executor)), lane(strand), ws(*this), grace(strand) {
        ws.auto_fragment(false);
        ws.read_message_max(kReadMessageMax);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            on_control(kind, std::string_view(payload.data(), payload.size()));
        });
    }

    asio::strand<asio::any_io_executor> strand;
    WriteLane lane;
    websocket::stream<LaneStream<Impl>> ws;
    MaskSource masks;
    beast::flat_buffer buffer;

    // ---- reading (strand)

    std::deque<Frame> ready;
    // Readers parked until a frame or an interruption comes; completed (and
    // so resumed on the strand) by whatever arrives.
    std::vector<std::shared_ptr<ReadWaiter>> read_waiters;
    bool interrupt_pending = false;  // interrupt_reads() not yet reported
    std::minstd_rand coin{std::random_device{}()};
    bool reading = false;   // a Beast read is in progress
    bool finished = false;  // the end or an error has been queued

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
                read_side_ending();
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
        if (closed_here_first)
            push(ReadError{"AlreadyClosed"});
        else if (ec == websocket::error::closed || ec == asio::error::eof)
            push(EndOfStream{});
        else
            push(ReadError{read_error_debug(ec)});
        // Nothing more can come: after the closing handshake the socket is
        // closed already, and after the peer's end or an error there is
        // nothing left to wait for.
        close_socket_now(false);
    }

    // ---- how the connection ends (strand)
    //
    // The read side ends first, one way or another: the peer's close frame,
    // a frame that breaks the rules (Beast then sends our close frame), the
    // end of the peer's stream, or a read error. From then on no frame goes
    // out, and what ended the stream is what the read reports.
    //
    // After a close frame, either way, Beast tears the connection down
    // (teardown below): our sending side is shut down, what the peer still
    // sends is dropped, and the socket is closed once the peer has ended its
    // side, or kCloseGrace after the read side ended, whichever is first.
    // After the peer's end of stream or a read error the socket is closed at
    // once. Closing the socket ends every write still waiting for room, and
    // gives up our close frame if it has not gone out by then.
    //
    // Our side may close first (close_socket(), a frame that failed halfway,
    // a write that stopped waiting for room); only then does the read report
    // AlreadyClosed.
    enum class Phase { Open, Closing, Closed };
    Phase phase = Phase::Open;
    bool closed_here_first = false;
    async::Deadline grace;

    // The peer's close frame has come, or Beast sends ours.
    void read_side_ending() {
        if (phase != Phase::Open) return;
        phase = Phase::Closing;
        lane.refuse_frames();
        grace.start(kCloseGrace, weak_from_this(), [this] { close_socket_now(false); });
    }

    void close_socket_now(bool ours) {
        if (phase == Phase::Closed) return;
        if (ours && phase == Phase::Open) closed_here_first = true;
        phase = Phase::Closed;
        grace.settle();
        lane.close();
    }

    // Any thread.
    void close_socket_soon() {
        asio::dispatch(strand, [self = shared_from_this()] { self->close_socket_now(true); });
    }

    template <class Handler>
    void teardown(Handler handler) {
        read_side_ending();
        lane.shut_down_sending();
        asio::co_spawn(strand, drain(), [self = shared_from_this(), h = std::move(handler)](std::exception_ptr) mutable {
            self->close_socket_now(false);
            // The read then reports what ended the stream, not how the
            // teardown went.
            std::move(h)(error_code());
        });
    }

    // Until the peer ends its side, or the socket is closed.
    asio::awaitable<void> drain() {
        char dropped[2048];
        for (;;) {
            auto [ec, n] = co_await lane.socket().async_read_some(asio::buffer(dropped), use_tuple);
            if (ec) co_return;
        }
    }
};

namespace {

using Impl = WebSocketClient::Impl;

asio::awaitable<std::optional<ConnectFailure>> connect_on_strand(std::shared_ptr<Impl> self, WsUrl url,
                                                                 std::chrono::milliseconds handshake_limit) {
    // No AI_ADDRCONFIG: a machine with only loopback addresses must still
    // resolve localhost.
    tcp::resolver resolver(self->strand);
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(url.hostname(), std::to_string(url.port), tcp::resolver::numeric_service,
                                        use_tuple);
    if (resolve_ec) co_return ConnectFailure::Failed;

    auto& socket = self->lane.socket();
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (connect_ec) co_return ConnectFailure::Failed;
    // Processes that the host starts from now on must not inherit the
    // connection (and keep it open after the host has closed it). Best
    // effort: a socket that stays inheritable still works.
    (void)platform::make_not_inheritable(static_cast<std::uintptr_t>(socket.native_handle()));
    // Small frames that wait for answers: Nagle's algorithm against the
    // peer's delayed acknowledgements would hold them back ~40 ms.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    // A peer that accepts the connection but never answers the handshake:
    // closing the socket ends the handshake.
    async::Deadline limit(self->strand);
    limit.start(handshake_limit, self, [impl = self.get()] { impl->close_socket_now(true); });
    auto [handshake_ec] = co_await self->ws.async_handshake(url.host_header(), url.resource, use_tuple);
    // Settled here, on the strand: an expiry already queued behind the
    // handshake's completion can no longer close the connection.
    if (!limit.settle()) co_return ConnectFailure::HandshakeTimedOut;
    if (handshake_ec) co_return ConnectFailure::Failed;
    self->lane.open_for_frames();
    co_return std::nullopt;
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
            if (self->phase == Impl::Phase::Closed) {
                self->finished = true;
                if (self->closed_here_first) co_return Frame(ReadError{"AlreadyClosed"});
                co_return Frame(EndOfStream{});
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

// The lane is the caller's: sends the frame whole, from this thread while
// the socket takes it, then waiting for room on the socket.
asio::awaitable<bool> write_whole(std::shared_ptr<Impl> self, const std::string& frame) {
    WriteLane& lane = self->lane;
    const auto sent = lane.send_what_fits(frame);
    if (!sent) co_return false;
    std::size_t done = *sent;
    while (done < frame.size()) {
        const std::string_view rest = std::string_view(frame).substr(done);
        auto [ec, n] = co_await asio::async_initiate<decltype(use_tuple), void(error_code, std::size_t)>(
            [&lane, rest](auto handler) { lane.start_waiting_write(rest, std::move(handler)); }, use_tuple);
        lane.end_waiting_write(static_cast<bool>(ec));
        if (ec) {
            // Part of the frame may be out: nothing can follow it.
            self->close_socket_soon();
            co_return false;
        }
        done += n;
    }
    co_return true;
}

asio::awaitable<bool> write_frame(std::shared_ptr<Impl> self, std::string text) {
    // A frame is never abandoned halfway: that would break the stream.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    const std::string frame = text_frame(text, self->masks.draw());
    text = std::string();
    WriteLane& lane = self->lane;
    if (!lane.try_take()) {
        // Resumed on this coroutine's executor once the lane is ours.
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
            [&lane](auto handler) {
                auto node = ReadWaiter::park(std::move(handler));
                if (!node) return;
                lane.take_then(make_turn([&lane, node] {
                    if (!node->complete(error_code())) lane.release();
                }));
            },
            asio::use_awaitable);
    }
    // Released however this ends, also when the executor shuts down and
    // destroys this coroutine mid-write.
    struct Held {
        WriteLane& lane;
        ~Held() { lane.release(); }
    } held{lane};
    try {
        co_return co_await write_whole(self, frame);
    } catch (...) {
        // Part of the frame may be out.
        self->close_socket_soon();
        throw;
    }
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

asio::awaitable<Result<std::shared_ptr<WebSocketClient>, ConnectFailure>> WebSocketClient::connect(
    asio::any_io_executor executor, WsUrl url, std::chrono::milliseconds handshake_limit) {
    auto impl = std::make_shared<Impl>(executor);
    std::optional<ConnectFailure> failure;
    try {
        failure = co_await asio::co_spawn(impl->strand, connect_on_strand(impl, std::move(url), handshake_limit),
                                          asio::use_awaitable);
    } catch (const std::exception&) {
        failure = ConnectFailure::Failed;
    }
    if (failure) co_return Err(*failure);
    co_return std::shared_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

asio::awaitable<bool> WebSocketClient::write_text(std::string text) {
    return write_frame(impl_, std::move(text));
}

namespace {

// A coroutine that runs on the strand (the read loop) awaits the read in
// place instead of spawning it there. Its executor decides, not the thread:
// a coroutine of another executor can be resumed inline inside a strand
// handler, and its parked read would then be resumed off the strand.
asio::awaitable<std::optional<Frame>> read_from(std::shared_ptr<Impl> impl, bool interruptible) {
    if (co_await asio::this_coro::executor == asio::any_io_executor(impl->strand))
        co_return co_await read_on_strand(std::move(impl), interruptible);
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
    impl_->close_socket_soon();
}

void WebSocketClient::stop_waiting_for_room() {
    if (impl_->lane.stop_waiting_for_room()) impl_->close_socket_soon();
}

}  // namespace tarvelo
