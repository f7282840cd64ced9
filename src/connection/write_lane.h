// The write side of the WebSocket's socket. Only websocket.cpp includes it.
//
// Beast writes its handshake, pongs and close frames through the lane, and
// callers write their text frames straight onto the socket from their own
// threads; both take turns here, first come first served, and every turn
// writes its bytes whole, so frames never interleave.
//
// A caller that finds the lane free sends without blocking and without a
// thread hop; only when the socket is full does it wait for room, through
// the socket's own asynchronous writes. Beast's turns run on the strand.
//
// The socket object is touched off the strand only under `mutex_`; the
// strand closes it under the same mutex, so nobody uses a closed socket. The
// lane never closes the socket on its own: when and why is the stream's
// decision (see how a connection ends, in websocket.cpp).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "async/waiter.h"
#include "platform/sync.h"

namespace tarvelo::detail {

// Something that runs once the lane is handed to it.
class Turn {
public:
    virtual ~Turn() = default;
    virtual void run() = 0;
};

template <class F>
std::unique_ptr<Turn> make_turn(F f) {
    struct Of final : Turn {
        explicit Of(F g) : f(std::move(g)) {}
        void run() override { f(); }
        F f;
    };
    return std::make_unique<Of>(std::move(f));
}

class WriteLane {
public:
    using tcp = boost::asio::ip::tcp;
    using error_code = boost::system::error_code;

    explicit WriteLane(const boost::asio::any_io_executor& strand) : strand_(strand), socket_(strand) {}

    // Strand only: connecting, Beast's reads, draining at the end.
    tcp::socket& socket() { return socket_; }

    // After the opening handshake: frames may go out from now on, and those
    // callers that find room send from their own thread.
    void open_for_frames() {
        error_code ec;
        std::lock_guard lock(mutex_);
        socket_.non_blocking(true, ec);
        direct_ = !ec;
        frames_started_ = true;
    }

    // No more frames: the stream is ending, or a write failed halfway.
    void refuse_frames() {
        std::lock_guard lock(mutex_);
        refused_ = true;
    }

    // Strand only. Ends every write that waits, and the reads.
    void close() {
        std::lock_guard lock(mutex_);
        refused_ = true;
        closed_ = true;
        error_code ignored;
        // Ends the pending operations first: under Wine, closing alone leaves
        // an overlapped send pending.
        socket_.cancel(ignored);
        socket_.close(ignored);
    }

    // Strand only: our side of TCP ends; what is still queued goes out first.
    void shut_down_sending() {
        std::lock_guard lock(mutex_);
        error_code ignored;
        if (!closed_) socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }

    // A write that waits for room now ends, failing, and so does every later
    // one that finds the socket full: the connection is going away, and its
    // peer may never read again. The frame is lost halfway, so the socket is
    // to be closed: true when a write is waiting now.
    bool stop_waiting_for_room() {
        std::lock_guard lock(mutex_);
        stop_waiting_ = true;
        return waiting_for_room_ || beast_writing_;
    }

    // A close frame, by its first byte (FIN and opcode 8), once frames flow.
    template <class Buffers>
    bool is_close_frame(const Buffers& buffers) {
        std::lock_guard lock(mutex_);
        if (!frames_started_) return false;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            return (*static_cast<const unsigned char*>(b.data()) & 0x0F) == 0x08;
        }
        return false;
    }

    // ---- turns

    // Takes the lane at once if nobody has it.
    bool try_take() {
        std::lock_guard lock(mutex_);
        if (busy_) return false;
        busy_ = true;
        return true;
    }

    // Runs `turn` once the lane is ours: at once if it is free.
    void take_then(std::unique_ptr<Turn> turn) {
        {
            std::lock_guard lock(mutex_);
            if (busy_) {
                turns_.push_back(std::move(turn));
                return;
            }
            busy_ = true;
        }
        turn->run();
    }

    // Hands the lane to the next turn, or frees it.
    void release() {
        std::unique_ptr<Turn> next;
        {
            std::lock_guard lock(mutex_);
            if (turns_.empty()) {
                busy_ = false;
                return;
            }
            next = std::move(turns_.front());
            turns_.pop_front();
        }
        next->run();
    }

    // ---- Beast's writes

    // A close frame (`closing`) that cannot go out is given up: Beast still
    // hears of success, so that the read reports what ended the stream
    // instead of the failed write.
    template <class Buffers, class Handler>
    void submit(const Buffers& buffers, bool closing, Handler&& handler) {
        std::vector<boost::asio::const_buffer> copy(boost::asio::buffer_sequence_begin(buffers),
                                                    boost::asio::buffer_sequence_end(buffers));
        take_then(make_turn(
            [this, closing, copy = std::move(copy), h = std::decay_t<Handler>(std::forward<Handler>(handler))]() mutable {
                boost::asio::dispatch(strand_, [this, closing, copy = std::move(copy), h = std::move(h)]() mutable {
                    write_for_beast(std::move(copy), closing, std::move(h));
                });
            }));
    }

    // ---- callers' frames; the lane is the caller's

    // Sends what fits without blocking; the bytes sent, or nullopt when the
    // frame cannot be sent (the stream is ending or broken).
    std::optional<std::size_t> send_what_fits(std::string_view frame) {
        std::lock_guard lock(mutex_);
        if (refused_) return std::nullopt;
        if (!direct_) return 0;
        std::size_t done = 0;
        while (done < frame.size()) {
            error_code ec;
            done += socket_.write_some(boost::asio::buffer(frame.data() + done, frame.size() - done), ec);
            if (!ec || ec == boost::asio::error::interrupted) continue;
            if (is_full(ec)) break;
            refused_ = true;
            return std::nullopt;
        }
        return done;
    }

    // Starts writing what is left once there is room, unless the lane has
    // stopped waiting or the socket is closed: then the handler gets
    // operation_aborted.
    template <class Handler>
    void start_waiting_write(std::string_view rest, Handler&& handler) {
        std::unique_lock lock(mutex_);
        if (closed_ || stop_waiting_) {
            lock.unlock();
            async::detail::post_completion(std::forward<Handler>(handler),
                                           error_code(boost::asio::error::operation_aborted), std::size_t{0});
            return;
        }
        waiting_for_room_ = true;
        socket_.async_write_some(boost::asio::buffer(rest.data(), rest.size()), std::forward<Handler>(handler));
    }

    void end_waiting_write(bool failed) {
        std::lock_guard lock(mutex_);
        waiting_for_room_ = false;
        if (failed) refused_ = true;
    }

private:
    static bool is_full(const error_code& ec) {
        return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
    }

    // On the strand, the lane being Beast's. A pong or close frame may wait
    // for room too: one under way counts as waiting, and once the lane has
    // stopped waiting, one that does not fit at once fails. A frame that
    // failed may be out halfway, so nothing follows it.
    template <class Handler>
    void write_for_beast(std::vector<boost::asio::const_buffer> buffers, bool closing, Handler handler) {
        const std::size_t size = boost::asio::buffer_size(buffers);
        auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
        auto done = boost::asio::bind_executor(
            ex, [this, closing, size, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                {
                    std::lock_guard lock(mutex_);
                    beast_writing_ = false;
                    if (ec) refused_ = true;
                }
                release();
                if (closing && ec) {
                    ec = error_code();
                    n = size;
                }
                std::move(h)(ec, n);
            });
        std::unique_lock lock(mutex_);
        if (!closed_ && !stop_waiting_) {
            beast_writing_ = true;
            boost::asio::async_write(socket_, buffers, std::move(done));
            return;
        }
        error_code ec = boost::asio::error::operation_aborted;
        std::size_t n = 0;
        if (!closed_ && direct_) n = boost::asio::write(socket_, buffers, ec);
        if (ec) ec = boost::asio::error::operation_aborted;
        lock.unlock();
        async::detail::post_completion(std::move(done), ec, n);
    }

    boost::asio::any_io_executor strand_;
    tcp::socket socket_;
    platform::Mutex mutex_;
    bool busy_ = false;
    std::deque<std::unique_ptr<Turn>> turns_;
    bool direct_ = false;
    bool frames_started_ = false;
    bool refused_ = false;
    bool closed_ = false;
    bool stop_waiting_ = false;
    bool waiting_for_room_ = false;
    bool beast_writing_ = false;
};

}  // namespace tarvelo::detail
