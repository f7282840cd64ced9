// The channel and desktop exports end to end: hosts that load the built
// library, each with its own connection to the runtime simulator, meet on
// channels and answer each other's messages through their callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "abi/library.h"
#include "abi/test_runtime.h"
#include "support/mp_bytes.h"

namespace {

using host::Bytes;
using namespace mpb;
using namespace std::chrono_literals;

// A function-local static, so the library is loaded on first use and that one instance is shared
// by every test in the program; C++ guarantees that its initialisation runs once, even when
// several threads call lib() at the same time.
const host::Library& lib() {
    static host::Library library;
    return library;
}

// Liveness only: a test that would hang fails instead.
constexpr auto kPatience = std::chrono::seconds(30);
// How long a call that must still be waiting is given to return wrongly.
constexpr auto kStillWaiting = 200ms;

// std::regex_match needs the whole text to match, not just a part of it. For example, "channel-12"
// matches "channel-[0-9]+" but "xchannel-12" does not. The pattern is compiled again on each call.
bool matches(const std::string& text, const char* pattern) { return std::regex_match(text, std::regex(pattern)); }

// ---- what the host receives

using Identity = std::array<std::string, 5>;  // uuid, name, channel_name, channel_id, endpoint_id

// One record as the event callback receives it, with the fields in the order of the seven-element
// array that encode() writes. The defaulted equality compares every field, including
// correlation_json, so expectations copy the received correlation in after checking it separately.
struct HostEvent {
    std::string event_type;
    Identity sender;
    std::string channel_name;
    std::string action;
    std::string payload_json;
    std::string correlation_json;
    bool is_null_payload = false;
    friend bool operator==(const HostEvent&, const HostEvent&) = default;
};

// Found by GoogleTest through argument-dependent lookup, so a failed comparison prints the event
// field by field instead of as raw bytes.
void PrintTo(const HostEvent& e, std::ostream* os) {
    *os << "{" << e.event_type << ", [";
    for (const auto& s : e.sender) *os << '"' << s << "\" ";
    *os << "], \"" << e.channel_name << "\", \"" << e.action << "\", " << e.payload_json << ", " << e.correlation_json
        << ", " << (e.is_null_payload ? "true" : "false") << "}";
}

// The five identity texts, in Identity's order, as one array nested inside the event record.
Bytes identity_bytes(const Identity& s) { return arr(str(s[0]), str(s[1]), str(s[2]), str(s[3]), str(s[4])); }

// The record as the library must write it: the array, texts in their
// shortest form.
Bytes encode(const HostEvent& e) {
    // Every text goes through str() and the flag becomes the true or false marker. Comparing these
    // bytes with a received record therefore shows any longer form the library may have used.
    return arr(str(e.event_type), identity_bytes(e.sender), str(e.channel_name), str(e.action), str(e.payload_json),
               str(e.correlation_json), e.is_null_payload ? t() : f());
}

// Reads texts in any form, so that a record that is right apart from a
// longer form still shows its fields; encode() tells the forms apart.
class Reader {
public:
    // Keeps a reference to the bytes, so they must outlive the Reader; decode() uses it only on
    // its own argument.
    explicit Reader(const Bytes& bytes) : b_(bytes) {}

    // 0x90 + count is the MessagePack single-byte array header. A longer array header is refused
    // here, so such a record does not decode at all. The position only moves on success.
    bool array(std::size_t count) {
        if (pos_ >= b_.size() || b_[pos_] != 0x90 + count) return false;
        ++pos_;
        return true;
    }
    // Accepts the single-byte string header, where the length is in the low five bits, and the
    // headers with 1, 2 or 4 big-endian length bytes. For example, d9 03 'a' 'b' 'c' gives width 1
    // and length 3, and reads "abc", just as a3 'a' 'b' 'c' does.
    bool text(std::string& out) {
        if (pos_ >= b_.size()) return false;
        const std::uint8_t marker = b_[pos_++];
        std::size_t length = 0, width = 0;
        if ((marker & 0xe0) == 0xa0) length = marker & 0x1f;
        else if (marker == 0xd9) width = 1;
        else if (marker == 0xda) width = 2;
        else if (marker == 0xdb) width = 4;
        else return false;
        // pos_ is at most size() here, so the unsigned subtraction cannot wrap. Comparing with
        // what remains stops a length prefix from running past the end of the bytes.
        if (b_.size() - pos_ < width) return false;
        for (std::size_t i = 0; i < width; ++i) length = (length << 8) | b_[pos_++];
        // A declared length larger than what is left fails the read instead of copying bytes from
        // beyond the record.
        if (b_.size() - pos_ < length) return false;
        out.assign(reinterpret_cast<const char*>(b_.data() + pos_), length);
        pos_ += length;
        return true;
    }
    // In MessagePack, false is 0xc2 and true is 0xc3. nil or any other marker is refused rather
    // than read as false.
    bool boolean(bool& out) {
        if (pos_ >= b_.size() || (b_[pos_] != 0xc2 && b_[pos_] != 0xc3)) return false;
        out = b_[pos_++] == 0xc3;
        return true;
    }
    // decode() ends with this check, so a record followed by extra bytes counts as not a
    // HostEvent.
    bool at_end() const { return pos_ == b_.size(); }

private:
    const Bytes& b_;
    std::size_t pos_ = 0;
};

// The && chain stops at the first field that fails, and the loop keeps ok false once it has turned
// false. Any deviation in shape or type, or trailing bytes, therefore gives nullopt rather than a
// half-filled event.
std::optional<HostEvent> decode(const Bytes& record) {
    Reader r(record);
    HostEvent e;
    bool ok = r.array(7) && r.text(e.event_type) && r.array(5);
    for (auto& s : e.sender) ok = ok && r.text(s);
    ok = ok && r.text(e.channel_name) && r.text(e.action) && r.text(e.payload_json) && r.text(e.correlation_json) &&
         r.boolean(e.is_null_payload) && r.at_end();
    if (!ok) return std::nullopt;
    return e;
}

// Only these two event types carry a reply block back to the library. Every other event is
// answered with the address of token_, which the library must later release.
bool expects_reply(const HostEvent& e) {
    return e.event_type == "ChannelMessage" || e.event_type == "ChannelProviderMessage";
}

// A ChannelMessageResponse in its array form.
Bytes response(std::string_view payload_json, bool is_null = false, bool is_error = false) {
    // A three-element array: payload_json, then is_null, then is_error.
    // ProviderRepliesGoBackAsCompactJson shows that a map keyed by those names is read as well.
    return arr(str(payload_json), is_null ? t() : f(), is_error ? t() : f());
}

// ---- one host: its callbacks' view of one connection

// What the host's event callback answers a channel message with: the bytes
// that follow the reply block's length, or none for a null pointer.
using Answer = std::function<std::optional<Bytes>(const HostEvent&)>;

// Stands for one host application. Its own address travels as runtime_ptr, so the callbacks can
// find it. It records every record it is given and checks the release bookkeeping when it is
// destroyed, so it must outlive the Session that uses it.
class Host {
public:
    // The raw record is kept next to its decoded form, because deliver() checks the bytes against
    // encode(). The thread name is optional because current_thread_name() may give none.
    struct Seen {
        Bytes record;
        std::optional<HostEvent> event;
        std::thread::id thread;
        std::optional<std::string> thread_name;
    };

    // The uuid goes into the connect options and shows up as the first field of this host's
    // identity in other hosts' events.
    explicit Host(std::string uuid) : uuid(std::move(uuid)) {}

    // Everything that came back through ReleaseCallback, checked once the
    // connection has gone (the Session that uses this host ends first).
    ~Host() {
        std::lock_guard lock(mutex_);
        for (const auto& problem : problems_) ADD_FAILURE() << uuid << ": " << problem;
        std::size_t token_releases = 0;
        // Counts how often the sentinel address came back. Token releases are counted per release
        // call, not per event.
        for (const void* p : released_) token_releases += p == &token_ ? 1 : 0;
        std::size_t without_reply = 0;
        // Every decoded event without a reply was answered with &token_, so both counts must
        // agree. For example, a join and a leave give two events and require two token releases. A
        // record that did not decode also gets &token_ but is not counted here, so it shows up as
        // a count mismatch as well as a problem.
        for (const auto& s : seen_) without_reply += s.event && !expects_reply(*s.event) ? 1 : 0;
        EXPECT_EQ(token_releases, without_reply) << uuid << ": every event without a reply is released once";
        // Each block handed out in deliver() must come back exactly once. A null reply makes no
        // block, so it is not expected here.
        for (const void* block : blocks_)
            EXPECT_EQ(std::count(released_.begin(), released_.end(), block), 1)
                << uuid << ": a reply block is released once";
    }

    const std::string uuid;

    // The Host's own address as an integer. on_event turns it back into a pointer, so a Host must
    // stay where it is while a connection uses it; the mutex member already makes it neither
    // copyable nor movable.
    std::uint64_t runtime_ptr() const { return reinterpret_cast<std::uintptr_t>(this); }

    // A new answer may be set while a connection is live. deliver() copies the answer under the
    // lock, so a callback that is already running keeps the old one.
    void answer_with(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

    // On the client thread, from the event callback.
    const void* deliver(Bytes record) {
        // Decoding and reading the thread name happen before the lock is taken. The thread id is
        // kept so that later checks can confirm that every event came on one thread other than the
        // test's.
        Seen seen{record, decode(record), std::this_thread::get_id(), host::current_thread_name()};
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            // A record that decodes but differs from its re-encoding used a longer form somewhere;
            // this is the shortest-form check.
            if (!seen.event) problems_.push_back("a record that is not a HostEvent");
            else if (encode(*seen.event) != record) problems_.push_back("a record not in its shortest form");
            answer = answer_;
            seen_.push_back(seen);
        }
        // Wakes wait_for() after the lock has been released, so a waiter can rescan seen_ at once.
        changed_.notify_all();
        // Undecodable records and events without a reply both get the sentinel, which is a pointer
        // that is never null.
        if (!seen.event || !expects_reply(*seen.event)) return &token_;

        // The answer runs without mutex_ held, so an answer that blocks (behind a Gate) does not
        // stop wait_for() or the bookkeeping. With no answer set, the result is a null pointer.
        const std::optional<Bytes> reply = answer ? answer(*seen.event) : std::nullopt;
        if (!reply) return nullptr;
        // The length, little-endian, then the record; one byte into its
        // buffer, so that it is not aligned, and ending where the buffer
        // ends, so that a read past it shows.
        auto buffer = std::make_unique<std::uint8_t[]>(1 + 8 + reply->size());
        std::uint8_t* block = buffer.get() + 1;
        for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(std::uint64_t{reply->size()} >> (8 * i));
        // An empty reply (the "unreadable block" case) gives a block that is only the eight zero
        // length bytes. The copy is skipped then, because an empty vector has no data to copy.
        if (!reply->empty()) std::memcpy(block + 8, reply->data(), reply->size());
        std::lock_guard lock(mutex_);
        // The buffers stay owned by the Host until it is destroyed, so a released block is still
        // valid memory. blocks_ lists the addresses that release() accepts.
        buffers_.push_back(std::move(buffer));
        blocks_.push_back(block);
        return block;
    }

    // On the client thread, from the release callback.
    void release(const void* pointer) {
        std::lock_guard lock(mutex_);
        // Accepts only the sentinel or a block this Host handed out; null and any other pointer
        // are recorded as problems.
        const bool known =
            pointer == &token_ || std::find(blocks_.begin(), blocks_.end(), pointer) != blocks_.end();
        if (!known) problems_.push_back(pointer == nullptr ? "ReleaseCallback(null)" : "release of a foreign pointer");
        else if (seen_.empty() || seen_.back().thread != std::this_thread::get_id())
            problems_.push_back("released on another thread than its event");
        // Recorded even when unknown, so the destructor's counts see every release.
        released_.push_back(pointer);
    }

    // The nth event of that type (from 0), once it has come.
    std::optional<HostEvent> wait_for(const std::string& type, std::size_t nth = 0) {
        // Each wake rescans everything seen so far. n++ == nth compares before it increments, so
        // nth 0 takes the first event of that type. After kPatience the result is nullopt, which
        // callers turn into a failed ASSERT instead of a hang.
        std::unique_lock lock(mutex_);
        std::optional<HostEvent> found;
        changed_.wait_for(lock, kPatience, [&] {
            std::size_t n = 0;
            for (const auto& s : seen_)
                if (s.event && s.event->event_type == type && n++ == nth) found = s.event;
            return found.has_value();
        });
        return found;
    }

    std::vector<HostEvent> events(const std::string& type) {
        // A snapshot copied under the lock, so callers can inspect it while callbacks go on
        // arriving.
        std::lock_guard lock(mutex_);
        std::vector<HostEvent> out;
        for (const auto& s : seen_)
            if (s.event && s.event->event_type == type) out.push_back(*s.event);
        return out;
    }

    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Answer answer_;
    std::vector<Seen> seen_;
    std::vector<const void*> released_;
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
    std::vector<const void*> blocks_;
    std::vector<std::string> problems_;
    // What the callback returns for events without a reply.
    const int token_ = 0;
};

// ReleaseCallback has no runtime_ptr: it comes on the thread of the event it
// belongs to, right after it.
thread_local Host* t_current_host = nullptr;

const void* on_event(const std::uint8_t* record, std::uint32_t length, std::uint64_t runtime_ptr) {
    // The record is copied before it is handed back, because the library's memory must not be read
    // after deallocation.
    Bytes copy(record, record + length);
    // The record is the host's; give it back the way results go back.
    lib().deallocate(host::RawResult{record, length, 0, 0});
    // Reverses Host::runtime_ptr().
    Host* h = reinterpret_cast<Host*>(static_cast<std::uintptr_t>(runtime_ptr));
    // Set before deliver(), so that the release that follows on this thread finds the same Host.
    t_current_host = h;
    return h->deliver(std::move(copy));
}

void on_release(const void* pointer) {
    // A release on a thread that never carried an event would otherwise dereference null; it fails
    // the current test instead.
    if (t_current_host == nullptr) {
        ADD_FAILURE() << "ReleaseCallback on a thread that had no event";
        return;
    }
    t_current_host->release(pointer);
}

// ---- calling the exports

struct Outcome {
    // Copied from the raw result's flag, which call() has checked to be 0 or 1.
    bool is_error = false;
    Bytes document;

    // The text of a str document, error or not.
    std::string text() const {
        // Reads the document through the same helper that formats error texts, wrapping it in a
        // RawResult with zero trailing fields.
        return host::error_text(host::RawResult{document.data(), static_cast<std::uint32_t>(document.size()), 0, 0});
    }
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << (o.is_error ? "error " : "ok ");
    const std::string text = o.text();
    // When text() begins with '<', which this code takes to mean the document is not a plain text,
    // the raw bytes are printed in hex instead.
    if (text.front() != '<') *os << '"' << text << '"';
    else {
        static const char* digits = "0123456789abcdef";
        // High nibble, then low nibble. For example, the byte 0xa3 prints as "a3 ".
        for (auto b : o.document) *os << digits[b >> 4] << digits[b & 15] << ' ';
    }
}

// Outcomes are compared byte for byte, so ok_str() and error() also require the library to write
// the text in the form str() writes.
Outcome ok(Bytes document) { return {false, std::move(document)}; }
Outcome ok_str(std::string_view text) { return {false, str(text)}; }
Outcome error(std::string_view text) { return {true, str(text)}; }

// Every result is deallocated exactly once. The document is copied into the Outcome first, so the
// Outcome owns its bytes afterwards.
Outcome call(const char* export_name, const Bytes& message) {
    auto r = lib().call(export_name, message);
    // reserved must be zero, and is_error must be 0 or 1, on every export.
    EXPECT_EQ(r.reserved, 0) << export_name;
    EXPECT_LE(r.is_error, 1) << export_name;
    Outcome o{r.is_error != 0, r.document()};
    lib().deallocate(r);
    return o;
}

Bytes flag(bool value) { return value ? t() : f(); }

// The host's uuid and the simulator's port go into the nine-element options record. runtime_ptr is
// appended after it and comes back in every event callback, so on_event can find the Host.
Bytes connect_message(const std::string& uuid, std::uint16_t port, std::uint64_t runtime_ptr) {
    const Bytes options = arr(str(uuid), str(""), str("21.0"), str("127.0.0.1"), u(port), str(""), u(0), nil(), u(0));
    return arr(options, str("abi"), u64(runtime_ptr));
}

std::optional<std::uint64_t> unsigned_of(const Bytes& doc) {
    if (doc.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // A single byte below 0x80 is a positive integer on its own.
    if (doc[0] < 0x80) value = doc[0];
    else if (doc[0] >= 0xcc && doc[0] <= 0xcf) {
        // The markers 0xcc to 0xcf carry 1, 2, 4 or 8 big-endian bytes: for example, 0xce gives
        // width 1 << 2, which is 4.
        const std::size_t width = std::size_t{1} << (doc[0] - 0xcc);
        if (doc.size() != 1 + width) return std::nullopt;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | doc[1 + i];
    } else {
        return std::nullopt;
    }
    // Re-encoding with u() and comparing refuses any form longer than the one u() writes for that
    // value.
    if (u(value) != doc) return std::nullopt;
    return value;
}

// The argument records, in their array form.
namespace msg {
// Each argument record is an array with the handle first; the tests build other shapes by hand to
// get the parse errors.
Bytes create_provider(std::uint64_t h, std::string_view name) { return arr(u(h), str(name)); }
Bytes connect_to(std::uint64_t h, std::string_view name, bool wait) { return arr(u(h), str(name), flag(wait)); }
Bytes disconnect_from(std::uint64_t h, std::string_view id) { return arr(u(h), str(id)); }
Bytes dispatch(std::uint64_t h, std::string_view id, std::string_view payload, std::string_view topic,
               bool is_null = false) {
    return arr(u(h), str(id), str(payload), str(topic), flag(is_null));
}
Bytes dispatch_to(std::uint64_t h, const Identity& destination, std::string_view source, std::string_view payload,
                  std::string_view topic, bool is_null = false) {
    return arr(u(h), identity_bytes(destination), str(source), str(payload), str(topic), flag(is_null));
}
Bytes handle(std::uint64_t h) { return arr(u(h)); }
// kzl_options is inserted as it is given, so nil, an array and a map can all be tried.
Bytes launch(std::uint64_t h, std::string_view url, const Bytes& kzl_options) {
    return arr(u(h), str(url), kzl_options);
}
}  // namespace msg

// One connection of a host to the simulator, disconnected at the end.
class Session {
public:
    // Connects with this file's two callbacks. Any failure leaves the handle at 0, which makes
    // operator bool false so callers can ASSERT on it.
    explicit Session(Host& h) {
        const Bytes message = connect_message(h.uuid, host::runtime_sim().port(), h.runtime_ptr());
        auto r = lib().connect(message, on_event, on_release);
        EXPECT_EQ(r.is_error, 0) << host::error_text(r);
        // A document that is not an unsigned integer counts as no handle.
        if (r.is_error == 0) handle_ = unsigned_of(r.document()).value_or(0);
        // The result is freed whether or not the connect succeeded.
        lib().deallocate(r);
        EXPECT_NE(handle_, 0u) << "connect gave no handle";
    }
    ~Session() {
        // Only a connection that is still live is ended here. Its Host must still exist at this
        // point, which is why Hosts are always declared before their Sessions.
        if (handle_ != 0) EXPECT_EQ(disconnect(), ok(t()));
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    explicit operator bool() const { return handle_ != 0; }
    std::uint64_t handle() const { return handle_; }

    Outcome disconnect() {
        const Outcome o = call("d_tarvelo_disconnect", msg::handle(handle_));
        // Cleared whatever the outcome, so the destructor and EndFirst do not disconnect a second
        // time.
        handle_ = 0;
        return o;
    }

    // Each wrapper passes this Session's handle to one export through call(), so it inherits
    // call()'s checks and deallocation.
    Outcome create_provider(std::string_view name) {
        return call("d_tarvelo_channels_create_provider", msg::create_provider(handle_, name));
    }
    Outcome connect_to(std::string_view name, bool wait) {
        return call("d_tarvelo_channels_connect_to_provider", msg::connect_to(handle_, name, wait));
    }
    Outcome disconnect_from(std::string_view id) {
        return call("d_tarvelo_channels_disconnect_from_provider", msg::disconnect_from(handle_, id));
    }
    Outcome dispatch(std::string_view id, std::string_view payload, std::string_view topic, bool is_null = false) {
        return call("d_tarvelo_channels_client_dispatch", msg::dispatch(handle_, id, payload, topic, is_null));
    }
    Outcome dispatch_to(const Identity& destination, std::string_view source, std::string_view payload,
                        std::string_view topic, bool is_null = false) {
        return call("d_tarvelo_channels_client_dispatch_to_endpoint",
                    msg::dispatch_to(handle_, destination, source, payload, topic, is_null));
    }

private:
    // Zero means not connected: never connected, failed to connect, or already disconnected.
    std::uint64_t handle_ = 0;
};

// Holds a callback until opened; opens when it goes, so that nothing stays
// blocked behind a failed assertion.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and an open() that came before the wait.
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        // open() may run more than once, from the test and from OpenOnExit; each call just sets
        // the flag and wakes any waiters.
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

struct OpenOnExit {
    // Shared, because the answer callback holds its own copy and may still be waiting on the
    // client thread when the test's scope ends.
    std::shared_ptr<Gate> gate;
    // Runs on every way out of the scope, including an ASSERT's early return, so a callback held
    // behind the gate returns and its connection can end.
    ~OpenOnExit() { gate->open(); }
};

// Ends a connection before the calls that wait on it are waited for, so
// that a failed assertion cannot leave the test hanging.
struct EndFirst {
    Session& session;
    // Declared after the std::async future, so it is destroyed first. That future's destructor
    // blocks until its call returns, and disconnecting first is what makes that call return.
    ~EndFirst() {
        if (session) session.disconnect();
    }
};

template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds within) {
    // With a zero duration this only polls; it does not wait.
    return f.wait_for(within) == std::future_status::ready;
}

// Waits until the simulator has logged a frame line that contains all parts.
bool wait_for_frame(const std::vector<std::string>& parts) {
    // Polls the simulator's log every 10 ms for up to kPatience. One single line must contain
    // every part, not several lines between them.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& line : host::runtime_sim().frames()) {
            bool all = true;
            for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
            if (all) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The frame log's prefix of the connection whose first line in contains
// `part` ("#3 "), or empty.
std::string connection_with(const std::vector<std::string>& frames, const std::string& part) {
    // " <- " marks lines the simulator received. The prefix is everything up to and including the
    // first space, for example "#3 ". The first matching line wins.
    for (const auto& line : frames)
        if (line.find(" <- ") != std::string::npos && line.find(part) != std::string::npos)
            return line.substr(0, line.find(' ') + 1);
    return "";
}

// Waits until the runtime has told a connection that nobody provides the
// channel it asked for.
bool wait_for_refused_connect(const std::string& channel) {
    // The channel name is matched as it appears in the request's JSON, quotes included.
    const std::string asked = "\"channelName\":\"" + channel + "\"";
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto frames = host::runtime_sim().frames();
        bool after_request = false;
        std::string connection;
        for (const auto& line : frames) {
            // Only the first request for the channel is taken: once after_request is true, later
            // requests are skipped.
            if (!after_request && line.find(" <- {\"action\":\"connect-to-channel\"") != std::string::npos &&
                line.find(asked) != std::string::npos) {
                after_request = true;
                connection = line.substr(0, line.find(' ') + 1);
            } else if (after_request && line.starts_with(connection + "-> ") &&
                       line.find("\"internal-nack\"") != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The name every event thread must carry where a name can be read.
const char* const kClientThread =
#if defined(_WIN32)
    "Adapter client thread";
#else
    "Adapter client ";  // 15 bytes: the system's limit
#endif

// A full-match pattern: the ackId may be any number, but the rest of the correlation must be
// exactly this.
const char* const kCorrelation =
    R"(\{"action":"channel-message-result","payload":\{"ackId":[0-9]+,"payload":\{"success":true\}\}\})";

// A provider's host and a client's host, the client connected to the
// provider's channel. The client's connection is made after the channel
// exists: the runtime tells its subscribers when a channel opens, and a
// client that had already asked for the channel would then connect a second
// time on its own.
struct Meeting {
    // Members are built before the body runs, so both hosts exist and the provider is connected
    // when the channel is created. Members are destroyed in reverse order, so both Sessions
    // disconnect before their Hosts run their checks.
    explicit Meeting(const std::string& channel) : channel(channel) {
        const Outcome created = provider.create_provider(channel);
        EXPECT_FALSE(created.is_error) << created.text();
        channel_id = created.text();
        client_session.emplace(client);
        EXPECT_EQ(client_session->connect_to(channel, false), ok_str(channel_id));
        // The identity stays empty if the join never arrives; ready() reports that.
        if (auto joined = provider_host.wait_for("ProviderClientConnected")) client_identity = joined->sender;
    }
    // Also requires the endpoint id, which is present only once the provider has heard of the
    // client.
    bool ready() const { return provider && client_session && *client_session && !client_identity[4].empty(); }

    std::string channel;
    Host provider_host{"provider-app"};
    Host client{"client-app"};
    Session provider{provider_host};
    std::optional<Session> client_session;
    std::string channel_id;
    Identity client_identity;
};

// An empty fixture; every connection is set up inside the tests themselves.
class Channels : public ::testing::Test {};

// ---- creating, connecting, leaving

TEST_F(Channels, ClientConnectsToAProviderAndLeavesAgain) {
    // Hosts are declared before the Sessions, so each Host is destroyed after its connection has
    // ended.
    Host a("provider-app"), b("client-app");
    Session provider(a);
    ASSERT_TRUE(provider);

    const Outcome created = provider.create_provider("meet");
    ASSERT_FALSE(created.is_error) << created.text();
    const std::string channel_id = created.text();
    EXPECT_TRUE(matches(channel_id, "channel-[0-9]+")) << channel_id;
    EXPECT_EQ(created, ok_str(channel_id));  // a str in its shortest form

    Session client(b);
    ASSERT_TRUE(client);
    // Without wait, asking for an unknown channel fails at once with this text.
    EXPECT_EQ(client.connect_to("nobody-provides-this", false),
              error("channels_connect_to_provider: Unable to connect to channel provider: Channel not found"));
    // The client's id for the channel is the provider's channel id.
    EXPECT_EQ(client.connect_to("meet", false), ok_str(channel_id));

    // The provider hears of the client under the provider's channel, with
    // the client's own uuid, name and endpoint.
    const auto joined = a.wait_for("ProviderClientConnected");
    ASSERT_TRUE(joined);
    const Identity client_identity = joined->sender;
    EXPECT_TRUE(matches(client_identity[4], "endpoint-[0-9]+")) << client_identity[4];
    // A join event carries the client's identity as sender and the channel name, with an empty
    // action and payload and no null flag.
    HostEvent expected{"ProviderClientConnected", {"client-app", "client-app", "meet", channel_id, client_identity[4]},
                       "meet", "", "", "", false};
    EXPECT_EQ(*joined, expected);

    // Leaving answers with nil rather than a text.
    EXPECT_EQ(client.disconnect_from(channel_id), ok(nil()));
    const auto left = a.wait_for("ProviderClientDisconnected");
    ASSERT_TRUE(left);
    expected.event_type = "ProviderClientDisconnected";
    EXPECT_EQ(*left, expected);

    // The id stays registered; the runtime no longer takes messages on it.
    EXPECT_EQ(client.dispatch(channel_id, "1", "ping"),
              error("channels_client_dispatch error: Error while processing ack result: "
                    R"(DispatchError("\"Not connected to channel: meet\""))"));
    EXPECT_EQ(a.events("ProviderClientConnected").size(), 1u);
    EXPECT_TRUE(a.events("ChannelProviderMessage").empty());
}

TEST_F(Channels, ConnectWithWaitReturnsOnceTheProviderOpens) {
    Host a("provider-app"), b("client-app");
    Session client(b);
    ASSERT_TRUE(client);

    // Runs on its own thread because, with wait set, the call does not return until the channel
    // exists.
    auto waiting = std::async(std::launch::async, [&] { return client.connect_to("opens-later", true); });
    // Declared after the future, so a failed ASSERT disconnects first and the future's destructor
    // does not block.
    EndFirst end_first{client};
    // Waits until the runtime has refused the first attempt, so the call is really waiting and not
    // still on its way.
    ASSERT_TRUE(wait_for_refused_connect("opens-later"));
    EXPECT_FALSE(ready(waiting, kStillWaiting)) << "returned before the provider opened";

    Session provider(a);
    ASSERT_TRUE(provider);
    const Outcome created = provider.create_provider("opens-later");
    ASSERT_FALSE(created.is_error) << created.text();

    // Creating the provider is what lets the waiting call finish, with the provider's channel id.
    ASSERT_TRUE(ready(waiting, kPatience));
    EXPECT_EQ(waiting.get(), ok_str(created.text()));
    const auto joined = a.wait_for("ProviderClientConnected");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->sender[0], "client-app");
    EXPECT_EQ(joined->sender[3], created.text());

    // The client's record works like any other.
    a.answer_with([](const HostEvent&) { return response("\"served\""); });
    EXPECT_EQ(client.dispatch(created.text(), "1", "order"), ok_str("\"served\""));
}

// ---- messages and replies

TEST_F(Channels, ClientDispatchReachesTheProviderAndCarriesItsReplyBack) {
    Meeting m("orders");
    ASSERT_TRUE(m.ready());
    // The provider answers with what it was sent.
    m.provider_host.answer_with([](const HostEvent& e) { return response(e.payload_json); });

    struct Case {
        std::string payload_json;
        bool is_null;
        std::string provider_sees;  // and so the client gets back
    };
    // The provider sees the payload as compact JSON: for example, the padded object loses its
    // spaces and its keys come in sorted order, "hello" is not JSON and arrives quoted, and
    // is_null sends null whatever the text.
    const Case cases[] = {
        {R"( { "b" : 1, "a" : [true, null] } )", false, R"({"a":[true,null],"b":1})"},
        {"-7", false, "-7"},
        {"hello", false, R"("hello")"},  // not JSON: sent as a JSON string
        {"", false, R"("")"},
        {"{", true, "null"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // A topic per case, so each event can be matched to the case that sent it.
        const std::string topic = "topic-" + std::to_string(i);
        EXPECT_EQ(m.client_session->dispatch(m.channel_id, c.payload_json, topic, c.is_null), ok_str(c.provider_sees))
            << c.payload_json;

        // Events accumulate across cases, so case i waits for the i-th provider message.
        const auto got = m.provider_host.wait_for("ChannelProviderMessage", i);
        ASSERT_TRUE(got);
        EXPECT_TRUE(matches(got->correlation_json, kCorrelation)) << got->correlation_json;
        // The correlation holds a changing ackId; it is checked by pattern above and copied in
        // here.
        const HostEvent expected{"ChannelProviderMessage", m.client_identity, "orders", topic, c.provider_sees,
                                 got->correlation_json, c.is_null};
        EXPECT_EQ(*got, expected);
    }

    // All on the client thread of the provider's connection.
    const auto seen = m.provider_host.seen();
    ASSERT_FALSE(seen.empty());
    // Every event comes on one thread, never the test's own, and carries the client-thread name
    // wherever a name is available.
    for (const auto& s : seen) {
        EXPECT_NE(s.thread, std::this_thread::get_id());
        EXPECT_EQ(s.thread, seen.front().thread);
        if (s.thread_name) EXPECT_EQ(*s.thread_name, kClientThread);
    }
#if !defined(_WIN32)
    EXPECT_TRUE(seen.front().thread_name.has_value());
#endif
}

TEST_F(Channels, ProviderRepliesGoBackAsCompactJson) {
    struct Case {
        const char* name;
        Bytes reply;
        std::string gets;
    };
    const Case cases[] = {
        {"padded number", response(" 42 "), "42"},
        {"object", response(R"({"b":1,"a":[true,null]})"), R"({"a":[true,null],"b":1})"},
        {"map form", map(str("is_error"), f(), str("payload_json"), str(R"("x")"), str("is_null"), f()), R"("x")"},
        {"bytes behind the record", cat(response("5"), raw({0xc1, 0xc1})), "5"},
        {"is_null wins", response("not json", true, true), "null"},
        {"empty text", response(""), "null"},
        {"white space", response(" \t\n"), "null"},
    };
    Meeting m("replies");
    ASSERT_TRUE(m.ready());
    // The topic names the case.
    m.provider_host.answer_with([&](const HostEvent& e) { return cases[std::stoul(e.action)].reply; });
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(m.client_session->dispatch(m.channel_id, "1", std::to_string(i)), ok_str(cases[i].gets))
            << cases[i].name;
}

TEST_F(Channels, ProviderRepliesThatNeverGoBack) {
    struct Case {
        const char* name;
        std::optional<Bytes> reply;  // none: the callback returns null
    };
    const Case cases[] = {
        {"error from the provider", response(" 42 ", false, true)},
        {"not JSON", response("{")},
        {"null pointer", std::nullopt},
        {"unreadable block", Bytes{}},
    };
    Meeting m("unanswered");
    ASSERT_TRUE(m.ready());
    m.provider_host.answer_with([&](const HostEvent& e) -> std::optional<Bytes> {
        if (e.action == "probe") return response(R"("probed")");
        return cases[std::stoul(e.action)].reply;
    });

    std::vector<std::future<Outcome>> waiting;
    // Disconnecting the provider is what ends the waiting dispatches. It is declared after the
    // futures, so it runs before their destructors block.
    EndFirst end_first{m.provider};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each dispatch blocks until it is answered, so it gets its own thread. The provider must
        // see each message before the next is sent, which keeps the cases in order.
        waiting.push_back(std::async(std::launch::async, [&m, i] {
            return m.client_session->dispatch(m.channel_id, "1", std::to_string(i));
        }));
        ASSERT_TRUE(m.provider_host.wait_for("ChannelProviderMessage", i));
    }
    // The provider's connection handles its messages in order: once a later
    // one has been answered, the replies to the earlier ones would have gone.
    EXPECT_EQ(m.client_session->dispatch(m.channel_id, "2", "probe"), ok_str(R"("probed")"));
    // Polls only; by now none of the earlier dispatches should have had an answer.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_FALSE(ready(waiting[i], 0ms)) << cases[i].name;

    // Without an answer the senders wait until the provider has gone.
    EXPECT_EQ(m.provider.disconnect(), ok(t()));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(ready(waiting[i], kPatience)) << cases[i].name;
        EXPECT_EQ(waiting[i].get(), error("channels_client_dispatch error: Error while processing ack result: "
                                          R"(DispatchError("\"Target endpoint disconnected before answering\""))"))
            << cases[i].name;
    }
}

TEST_F(Channels, ProviderDispatchesToAConnectedClient) {
    Meeting m("quotes");
    ASSERT_TRUE(m.ready());
    // A client's reply: is_error means nothing there.
    m.client.answer_with([](const HostEvent& e) { return response(e.payload_json, false, true); });
    Session& provider = m.provider;
    const Identity& to = m.client_identity;

    EXPECT_EQ(provider.dispatch_to(to, m.channel_id, R"({"q": [1, 2]})", "quote"), ok_str(R"({"q":[1,2]})"));
    const auto first = m.client.wait_for("ChannelMessage");
    ASSERT_TRUE(first);
    const Identity from = first->sender;
    EXPECT_EQ(from[0], "provider-app");
    EXPECT_EQ(from[1], "provider-app");
    EXPECT_EQ(from[2], "quotes");
    EXPECT_EQ(from[3], m.channel_id);
    EXPECT_TRUE(matches(from[4], "endpoint-[0-9]+")) << from[4];
    // The provider's own endpoint differs from the client's endpoint it sent to.
    EXPECT_NE(from[4], to[4]);
    EXPECT_TRUE(matches(first->correlation_json, kCorrelation)) << first->correlation_json;
    EXPECT_EQ(*first,
              (HostEvent{"ChannelMessage", from, "quotes", "quote", R"({"q":[1,2]})", first->correlation_json, false}));

    // is_null: whatever the text, null goes.
    EXPECT_EQ(provider.dispatch_to(to, m.channel_id, "{", "nothing", true), ok_str("null"));
    const auto second = m.client.wait_for("ChannelMessage", 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload_json, "null");
    EXPECT_TRUE(second->is_null_payload);

    // A text that is not JSON fails here and sends nothing: the next message
    // is the client's third.
    EXPECT_EQ(provider.dispatch_to(to, m.channel_id, "{", "broken"),
              error("channels_client_dispatch_to_endpoint: Payload was not valid JSON: "
                    R"(Error("EOF while parsing an object", line: 1, column: 1))"));
    EXPECT_EQ(provider.dispatch_to(to, m.channel_id, "3", "after"), ok_str("3"));
    const auto third = m.client.wait_for("ChannelMessage", 2);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->action, "after");
    EXPECT_EQ(m.client.events("ChannelMessage").size(), 3u);
}

// ---- errors

TEST_F(Channels, OperationsThatFailGiveTheirTexts) {
    Meeting m("errs");
    ASSERT_TRUE(m.ready());
    // a is the provider's handle and b is the client's; nobody is the client's identity with an
    // endpoint the runtime never gave out.
    const std::uint64_t a = m.provider.handle();
    const std::uint64_t b = m.client_session->handle();
    Identity nobody = m.client_identity;
    nobody[4] = "endpoint-none";

    struct Case {
        const char* export_name;
        Bytes message;
        std::string text;
    };
    const Case cases[] = {
        {"d_tarvelo_channels_client_dispatch", msg::dispatch(b, "no-such-id", "1", "t"),
         "channels_client_dispatch: Error while dispatching message on channel: ChannelNotFound"},
        {"d_tarvelo_channels_client_dispatch_to_endpoint",
         msg::dispatch_to(a, m.client_identity, "no-such-id", "1", "t"),
         "channels_client_dispatch_to_endpoint: Error while dispatching message on channel: ChannelNotFound"},
        {"d_tarvelo_channels_disconnect_from_provider", msg::disconnect_from(b, "no-such-id"),
         "disconnect_from_provider: Could not disconnect from channel: Unknown adapter error - Something went wrong"},
        // The provider is no client of its own channel.
        {"d_tarvelo_channels_disconnect_from_provider", msg::disconnect_from(a, m.channel_id),
         "disconnect_from_provider: Could not disconnect from channel: Unknown adapter error - Dispatch error - "
         R"("Not connected to channel: errs")"},
        {"d_tarvelo_channels_create_provider", msg::create_provider(a, "errs"),
         "channels_create_provider: Unable to create channel provider. Connection error"},
        {"d_tarvelo_channels_connect_to_provider", msg::connect_to(b, "nobody-provides-this", false),
         "channels_connect_to_provider: Unable to connect to channel provider: Channel not found"},
        // A provider's record targets its empty client identity.
        {"d_tarvelo_channels_client_dispatch", msg::dispatch(a, m.channel_id, "1", "t"),
         "channels_client_dispatch error: Error while processing ack result: "
         R"(DispatchError("\"No endpoint with endpointId: \""))"},
        {"d_tarvelo_channels_client_dispatch_to_endpoint", msg::dispatch_to(a, nobody, m.channel_id, "1", "t"),
         "channels_client_dispatch_to_endpoint: Error processing ack result: "
         R"(DispatchError("\"No endpoint with endpointId: endpoint-none\""))"},
    };
    // Each failing call gives exactly its text; the live connections are reused by the checks that
    // follow.
    for (const auto& c : cases) EXPECT_EQ(call(c.export_name, c.message), error(c.text)) << c.export_name;

    // Both connections go on.
    m.provider_host.answer_with([](const HostEvent&) { return response("true"); });
    EXPECT_EQ(m.client_session->dispatch(m.channel_id, "1", "still"), ok_str("true"));
    // Only the message sent after the failures reached the provider, so none of the failing
    // dispatches delivered anything.
    EXPECT_EQ(m.provider_host.events("ChannelProviderMessage").size(), 1u);
}

TEST_F(Channels, MalformedArgumentsOnALiveConnectionGiveTheFixedTexts) {
    Host a("malformed-arguments-app");
    Session s(a);
    ASSERT_TRUE(s);
    const std::uint64_t h = s.handle();

    struct Case {
        const char* export_name;
        Bytes message;  // the handle is fine, another field is not
        std::string text;
    };
    // In each case the handle is valid and one later field has the wrong type or length, yet the
    // text still names the handle.
    const Case cases[] = {
        {"d_tarvelo_channels_create_provider", arr(u(h), u(5)),
         "channels_create_provider: Could not deserialise the handle"},
        {"d_tarvelo_channels_connect_to_provider", arr(u(h), str("x"), u(1)),
         "channels_connect_to_provider: Could not deserialise the handle"},
        {"d_tarvelo_channels_disconnect_from_provider", arr(u(h), nil()),
         "disconnect_from_provider: Could not deserialise the handle"},
        {"d_tarvelo_channels_client_dispatch", arr(u(h), str("id"), str("1"), str("t"), u(1)),
         "channels_client_dispatch: Could not deserialise the handle: "
         R"(Syntax("invalid type: integer `1`, expected a boolean"))"},
        {"d_tarvelo_channels_client_dispatch_to_endpoint",
         arr(u(h), arr(str(""), str(""), str(""), str("")), str("id"), str("1"), str("t"), f()),
         "channels_client_dispatch_to_endpoint: Could not deserialise the handle: "
         R"(Syntax("invalid length 4, expected struct EndpointId with 5 elements"))"},
        {"d_tarvelo_desktop_get_version", arr(u(h), u(1)), "desktop_get_version: Could not deserialise the handle"},
        {"d_tarvelo_desktop_launch_manifest", arr(u(h), str("https://example.test/app.json"), u(1)),
         "desktop_launch_manifest: Could not deserialise the handle"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.export_name, c.message), error(c.text)) << c.export_name;

    // Nothing reached the runtime after the connection's own start.
    EXPECT_EQ(call("d_tarvelo_desktop_get_version", msg::handle(h)), ok(str("35.0.0.1")));
    const auto frames = host::runtime_sim().frames();
    // The connection's log prefix is found through the uuid in its first request.
    const std::string mine = connection_with(frames, "\"uuid\":\"malformed-arguments-app\"");
    ASSERT_FALSE(mine.empty());
    std::vector<std::string> actions;
    // Captures the action of each request the simulator received.
    const std::regex action(R"re(^#[0-9]+ <- \{"action":"([a-z-]+)".*)re");
    for (const auto& line : frames) {
        std::smatch match;
        if (line.starts_with(mine) && std::regex_match(line, match, action)) actions.push_back(match[1]);
    }
    // Only the connection's start-up requests and the one get-version appear, so no malformed call
    // sent anything.
    const std::vector<std::string> expected{"request-external-authorization", "request-authorization",
                                            "subscribe-to-desktop-event", "subscribe-to-desktop-event", "get-version"};
    EXPECT_EQ(actions, expected);
}

TEST_F(Channels, HandlesNeverReturnedAreUnknown) {
    // A handle that no connect in this program returned.
    const std::uint64_t h = 4660;
    const Identity nobody{"u", "n", "c", "channel-0", "endpoint-0"};
    struct Case {
        const char* export_name;
        Bytes message;
        const char* op;
    };
    const Case cases[] = {
        {"d_tarvelo_channels_create_provider", msg::create_provider(h, "x"), "channels_create_provider"},
        {"d_tarvelo_channels_connect_to_provider", msg::connect_to(h, "x", true), "channels_connect_to_provider"},
        {"d_tarvelo_channels_disconnect_from_provider", msg::disconnect_from(h, "x"), "disconnect_from_provider"},
        {"d_tarvelo_channels_client_dispatch", msg::dispatch(h, "x", "1", "t"), "channels_client_dispatch"},
        {"d_tarvelo_channels_client_dispatch_to_endpoint", msg::dispatch_to(h, nobody, "x", "1", "t"),
         "channels_client_dispatch_to_endpoint"},
        {"d_tarvelo_desktop_get_version", msg::handle(h), "desktop_get_version"},
        {"d_tarvelo_desktop_launch_manifest", msg::launch(h, "u", nil()), "desktop_launch_manifest"},
    };
    // Every export fails the same way, as its operation name followed by the unknown handle.
    for (const auto& c : cases)
        EXPECT_EQ(call(c.export_name, c.message), error(std::string(c.op) + ": Unknown handle 4660")) << c.export_name;
}

// ---- desktop

TEST_F(Channels, DesktopVersionAndManifestLaunch) {
    Host a("desktop-app");
    Session s(a);
    ASSERT_TRUE(s);
    const std::uint64_t h = s.handle();

    EXPECT_EQ(call("d_tarvelo_desktop_get_version", msg::handle(h)), ok(str("35.0.0.1")));

    // Four texts; it does not appear in the kzlOptions JSON that is sent.
    const Bytes cache_key = arr(str("Product"), str("1.0"), str("Company"), str("35.0.0.1"));
    struct Case {
        std::string url;
        Bytes message;
        std::string kzl_json;  // what goes to the runtime as kzlOptions
    };
    const std::string base = "https://example.test/app-";
    // Cases: nil options, the whole argument as a map with no options, options as an array, and
    // options as a map in another key order. The options sent are sorted by key, with the
    // backslash escaped.
    const Case cases[] = {
        {base + "1.json", msg::launch(h, base + "1.json", nil()), "null"},
        {base + "2.json", map(str("handle"), u(h), str("manifest_url"), str(base + "2.json")), "null"},
        {base + "3.json", msg::launch(h, base + "3.json", arr(t(), f(), t(), str(R"(C:\kzl)"), str(""), cache_key)),
         R"({"disableAutoUpdates":false,"doNotLaunch":true,"installDirectory":"C:\\kzl",)"
         R"("noUi":true,"workingDirectory":""})"},
        {base + "4.json",
         msg::launch(h, base + "4.json",
                     map(str("cacheKey"), cache_key, str("noUi"), f(), str("workingDirectory"), str("W"),
                         str("doNotLaunch"), f(), str("installDirectory"), str(""), str("disableAutoUpdates"), t())),
         R"({"disableAutoUpdates":true,"doNotLaunch":false,"installDirectory":"",)"
         R"("noUi":false,"workingDirectory":"W"})"},
    };
    for (const auto& c : cases) {
        // The runtime's answer, {"manifestUrl": url}, as MessagePack.
        EXPECT_EQ(call("d_tarvelo_desktop_launch_manifest", c.message), ok(map(str("manifestUrl"), str(c.url))))
            << c.url;
        // The fragment of the request that carries the options and the URL.
        const std::string sent = R"("payload":{"kzlOptions":)" + c.kzl_json + R"(,"manifestUrl":")" + c.url + R"("}})";
        EXPECT_TRUE(wait_for_frame({"<- {\"action\":\"launch-manifest\"", sent})) << sent;
    }
}

// ---- the runtime going away

TEST_F(Channels, RuntimeGoingAwayEndsAWaitingDispatch) {
    struct Case {
        bool from_client;
        std::string text;
    };
    const Case cases[] = {
        {true, "channels_client_dispatch error: Failed to receive ack: RecvError"},
        {false, "channels_client_dispatch_to_endpoint: Error receiving ack: RecvError"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from_client ? "client to provider" : "provider to client");
        // A fresh channel name for each case.
        Meeting m("going-" + std::to_string(n++));
        ASSERT_TRUE(m.ready());
        auto gate = std::make_shared<Gate>();
        Host& answering = c.from_client ? m.provider_host : m.client;
        // Holds the answer behind the gate, so the dispatch is still waiting when the runtime
        // restarts.
        answering.answer_with([gate](const HostEvent&) {
            gate->wait();
            return response("1");
        });

        auto sent = std::async(std::launch::async, [&] {
            return c.from_client ? m.client_session->dispatch(m.channel_id, "2", "hold")
                                 : m.provider.dispatch_to(m.client_identity, m.channel_id, "2", "hold");
        });
        // Declared after the future, so the gate opens before the future's destructor waits.
        OpenOnExit open_on_exit{gate};
        ASSERT_TRUE(answering.wait_for(c.from_client ? "ChannelProviderMessage" : "ChannelMessage"));
        // Restarting the simulator ends both connections while the reply is still held.
        host::runtime_sim().restart();
        ASSERT_TRUE(ready(sent, kPatience));
        EXPECT_EQ(sent.get(), error(c.text));
        // Lets the held callback return now that the dispatch has failed.
        gate->open();

        // Each host hears once that its connection has ended, and disconnect
        // still frees it.
        EXPECT_TRUE(m.provider_host.wait_for("AdapterDisconnected"));
        EXPECT_TRUE(m.client.wait_for("AdapterDisconnected"));
        EXPECT_EQ(m.client_session->disconnect(), ok(t()));
        EXPECT_EQ(m.provider.disconnect(), ok(t()));
        EXPECT_EQ(m.provider_host.events("AdapterDisconnected").size(), 1u);
        EXPECT_EQ(m.client.events("AdapterDisconnected").size(), 1u);
    }
}

TEST_F(Channels, RuntimeGoingAwayEndsAWaitForAProvider) {
    Host b("client-app");
    Session client(b);
    ASSERT_TRUE(client);

    auto waiting = std::async(std::launch::async, [&] { return client.connect_to("never-opens", true); });
    EndFirst end_first{client};
    ASSERT_TRUE(wait_for_refused_connect("never-opens"));
    EXPECT_FALSE(ready(waiting, kStillWaiting)) << "returned before the provider opened";

    // The restart, not a provider, ends the waiting connect, with a connection error.
    host::runtime_sim().restart();
    ASSERT_TRUE(ready(waiting, kPatience));
    EXPECT_EQ(waiting.get(),
              error("channels_connect_to_provider: Unable to connect to channel provider: Connection error"));
    EXPECT_TRUE(b.wait_for("AdapterDisconnected"));
    EXPECT_EQ(client.disconnect(), ok(t()));
}

}  // namespace
