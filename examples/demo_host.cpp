// A small host of the Tarvelo adapter: what an application does to offer a
// channel on one connection and use it from another.
//
// It uses nothing but the C interface in tarvelo_adapter.h and the built
// library. Arguments and results are MessagePack; the few records needed here
// are written and read by the tiny codec below.
//
//   tarvelo_demo_host [--runtime PATH | --port N] [--verbose]
//
// Without --port it starts the runtime simulator (tarvelo_runtime_sim, found
// beside this program unless --runtime names it) on a free port and stops it
// at the end. Exit code 0 when everything worked, 1 on any error, 2 on a
// usage error.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <poll.h>
#  include <signal.h>
#  include <spawn.h>
#  include <sys/wait.h>
#  include <unistd.h>
// posix_spawn in Simulator::start takes the environment as an argument, and passing environ lets
// the simulator inherit this program's environment, including any TARVELO_VORN_LOG setting.
extern char** environ;
#endif

#include "tarvelo_adapter.h"

namespace {

// Each error this host raises uses this type. main catches it as std::exception, and take catches
// only this type when reading an error text.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// MessagePack: just the shapes this host sends and receives.

class MsgWriter {
public:
    // A count below 16 fits in one fixmap byte, so map(3) writes 0x83. Up to 0xffff uses 0xde plus
    // two bytes, and anything larger uses 0xdf plus four.
    MsgWriter& map(std::uint32_t count) { return header(count, 0x80, 0xde, 0xdf); }
    // The same scheme as map with the array markers, so array(3) writes 0x93 and array(20) writes
    // 0xdc 0x00 0x14.
    MsgWriter& array(std::uint32_t count) { return header(count, 0x90, 0xdc, 0xdd); }
    MsgWriter& nil() { return byte(0xc0); }
    MsgWriter& boolean(bool value) { return byte(value ? 0xc3 : 0xc2); }

    // Picks the shortest unsigned form. For example, 5 is the single byte 0x05, 200 is 0xcc 0xc8,
    // and 300 is 0xcd 0x01 0x2c. A port always fits in three bytes.
    MsgWriter& uint(std::uint64_t value) {
        if (value < 128) return byte(static_cast<std::uint8_t>(value));
        if (value <= 0xff) return byte(0xcc).big_endian(value, 1);
        if (value <= 0xffff) return byte(0xcd).big_endian(value, 2);
        if (value <= 0xffffffffu) return byte(0xce).big_endian(value, 4);
        return byte(0xcf).big_endian(value, 8);
    }

    // The header encodes the byte length, not the character count. "orders" becomes 0xa6 followed
    // by its 6 bytes, and a 40-byte text becomes 0xd9 0x28 followed by the text.
    MsgWriter& str(std::string_view text) {
        const auto size = text.size();
        if (size < 32) byte(static_cast<std::uint8_t>(0xa0 | size));
        else if (size <= 0xff) byte(0xd9).big_endian(size, 1);
        else if (size <= 0xffff) byte(0xda).big_endian(size, 2);
        else byte(0xdb).big_endian(size, 4);
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }

    // A map member whose value follows.
    MsgWriter& key(std::string_view name) { return str(name); }

    // The reference stays valid only while this writer lives and is not written to again. call
    // reads it once, right before the library call.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    MsgWriter& byte(std::uint8_t b) {
        bytes_.push_back(b);
        return *this;
    }
    // Writes the low width bytes, most significant first: 0x012c with width 2 gives 0x01 0x2c.
    // Callers pick width from the value's range, so no high bits are lost.
    MsgWriter& big_endian(std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    // The fix form carries the count in the marker's low four bits, which is why the limit is 16.
    MsgWriter& header(std::uint32_t count, std::uint8_t fix, std::uint8_t m16, std::uint8_t m32) {
        if (count < 16) return byte(static_cast<std::uint8_t>(fix | count));
        if (count <= 0xffff) return byte(m16).big_endian(count, 2);
        return byte(m32).big_endian(count, 4);
    }

    // Starts empty and only grows. Each record is built by chaining calls on a fresh writer.
    std::vector<std::uint8_t> bytes_;
};

// Reads within [data, data + size) only; anything unexpected throws.
class MsgReader {
public:
    // Keeps only the pointer. The bytes must outlive the reader, so callers read from a local
    // vector that lives until reading is done.
    MsgReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Looks at the next byte without consuming it, and returns false at the end of the data.
    bool at_nil() const { return pos_ < size_ && data_[pos_] == 0xc0; }

    // Accepts positive fixints and the four unsigned widths. Signed integer markers throw even
    // when the value is positive.
    std::uint64_t uint() {
        const std::uint8_t m = next();
        if (m < 0x80) return m;
        switch (m) {
        case 0xcc: return big_endian(1);
        case 0xcd: return big_endian(2);
        case 0xce: return big_endian(4);
        case 0xcf: return big_endian(8);
        default: throw Failure("MessagePack: expected an unsigned integer");
        }
    }

    // 0xc3 is true and 0xc2 is false. Any other marker throws, with no conversion from integers.
    bool boolean() {
        const std::uint8_t m = next();
        if (m == 0xc2 || m == 0xc3) return m == 0xc3;
        throw Failure("MessagePack: expected a boolean");
    }

    void nil() {
        if (next() != 0xc0) throw Failure("MessagePack: expected nil");
    }

    // A fixstr keeps its length in the low five bits, so 0xa6 means 6 bytes. need checks the full
    // length before any byte is copied, so a declared length past the end throws instead of
    // reading out of range.
    std::string str() {
        const std::uint8_t m = next();
        std::uint64_t size;
        if ((m & 0xe0) == 0xa0) size = m & 0x1f;
        else if (m == 0xd9) size = big_endian(1);
        else if (m == 0xda) size = big_endian(2);
        else if (m == 0xdb) size = big_endian(4);
        else throw Failure("MessagePack: expected a string");
        need(size);
        std::string text(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(size));
        pos_ += static_cast<std::size_t>(size);
        return text;
    }

    // Returns only the element count; the caller then reads each element in order. read_host_event
    // uses this count to check the record's shape.
    std::uint32_t array() {
        const std::uint8_t m = next();
        if ((m & 0xf0) == 0x90) return m & 0x0f;
        if (m == 0xdc) return static_cast<std::uint32_t>(big_endian(2));
        if (m == 0xdd) return static_cast<std::uint32_t>(big_endian(4));
        throw Failure("MessagePack: expected an array");
    }

private:
    // pos_ never exceeds size_, because every advance is preceded by this check, so size_ - pos_
    // cannot wrap. Comparing against what remains also avoids overflowing pos_ + count for huge
    // declared lengths.
    void need(std::uint64_t count) const {
        if (count > size_ - pos_) throw Failure("MessagePack: document ends early");
    }
    std::uint8_t next() {
        need(1);
        return data_[pos_++];
    }
    // Reads width bytes, most significant first, so 0xcd 0x01 0x2c yields 300 through uint.
    std::uint64_t big_endian(int width) {
        need(static_cast<std::uint64_t>(width));
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) value = (value << 8) | data_[pos_++];
        return value;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    // Only moves forward; the reader never rewinds.
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Calling the library: every result is copied, handed back with
// deallocate_vorn_buffer, and turned into an exception when it is an error.

using Export = FfiResult (*)(const std::uint8_t*, std::uint64_t);

// The bytes are copied and the buffer returned to the library before anything can throw, so an
// error result does not leak the buffer. An error document is expected to be a MessagePack string;
// if it is not, the placeholder text is reported instead.
std::vector<std::uint8_t> take(FfiResult result, const char* what) {
    std::vector<std::uint8_t> document(result.data, result.data + result.len);
    deallocate_vorn_buffer(result.data, result.len);
    if (result.is_error) {
        std::string text = "(unreadable error text)";
        try {
            text = MsgReader(document.data(), document.size()).str();
        } catch (const Failure&) {
        }
        throw Failure(std::string(what) + " failed: " + text);
    }
    return document;
}

// bytes stays referenced only for the duration of fn, which receives the pointer and size
// directly.
std::vector<std::uint8_t> call(Export fn, const char* what, const MsgWriter& message) {
    const auto& bytes = message.bytes();
    return take(fn(bytes.data(), bytes.size()), what);
}

// For the operations whose whole result is one MessagePack string, such as an id, a version or an
// answer's JSON text.
std::string call_for_text(Export fn, const char* what, const MsgWriter& message) {
    const auto document = call(fn, what, message);
    return MsgReader(document.data(), document.size()).str();
}

// ---------------------------------------------------------------------------
// Output and events. Events arrive on each connection's own library thread;
// the main thread waits for the ones it expects so that the lines come out
// in a stable order.

std::mutex print_lock;

// The lock keeps lines from the library's event threads and the main thread from interleaving.
// With no arguments the text goes through fputs, so a literal percent sign is printed as is.
template <class... Args>
void say(const char* format, Args... args) {
    std::lock_guard lock(print_lock);
    if constexpr (sizeof...(args) == 0) std::fputs(format, stdout);
    else std::printf(format, args...);
    // Flushing after each line keeps stdout in step with the stderr message main prints on
    // failure.
    std::fflush(stdout);
}

// One host-side connection; its address travels as runtime_ptr.
struct Host {
    explicit Host(const char* name) : label(name) {}

    // Points at a string literal from run, which outlives the Host.
    const char* label;  // "provider" or "client"
    // The library's connection handle, read from the connect result. It stays 0 until connect
    // succeeds.
    std::uint64_t handle = 0;
    // Cleanup reads this flag. It is set only after connect returned a handle, and cleared before
    // a disconnect is attempted, so a failed disconnect is not retried.
    bool connected = false;
    // Atomic because answer_order runs on the library's event thread. It starts at 1 so that the
    // first answer carries order 1, which run checks.
    std::atomic<int> next_order{1};

    std::mutex events_lock;
    std::condition_variable events_changed;
    // Guarded by events_lock. It is appended to from event threads and read by expect and at the
    // end of run.
    std::vector<std::string> events;  // event types in the order received

    // Notifying after the lock is released lets a woken expect take the lock at once.
    void record(const std::string& type) {
        {
            std::lock_guard lock(events_lock);
            events.push_back(type);
        }
        events_changed.notify_all();
    }

    // Waits a few seconds at most for an event of that type.
    void expect(const std::string& type) {
        // The predicate scans the whole list, so an event recorded before expect was called still
        // counts. Calling expect twice for the same type returns immediately the second time.
        std::unique_lock lock(events_lock);
        const bool seen = events_changed.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const auto& e : events)
                if (e == type) return true;
            return false;
        });
        if (!seen) throw Failure(std::string("the ") + label + " received no " + type + " event");
    }
};

// The fields follow the order of the record read in read_host_event, with the five sender fields
// flattened.
struct HostEvent {
    std::string type;
    std::string sender_uuid, sender_name, sender_channel_name, sender_channel_id, sender_endpoint_id;
    std::string channel_name, action, payload_json, correlation_json;
    bool is_null_payload = false;
};

// The record is an array of 7 fields: type, a 5-field sender array, channel name, action, payload
// JSON, correlation JSON and the null-payload flag. A wrong count or type throws. Bytes after the
// last field are not checked.
HostEvent read_host_event(const std::uint8_t* record, std::uint32_t length) {
    MsgReader in(record, length);
    if (in.array() != 7) throw Failure("event record: expected 7 fields");
    HostEvent e;
    e.type = in.str();
    if (in.array() != 5) throw Failure("event record: expected a sender of 5 fields");
    e.sender_uuid = in.str();
    e.sender_name = in.str();
    e.sender_channel_name = in.str();
    e.sender_channel_id = in.str();
    e.sender_endpoint_id = in.str();
    e.channel_name = in.str();
    e.action = in.str();
    e.payload_json = in.str();
    e.correlation_json = in.str();
    e.is_null_payload = in.boolean();
    return e;
}

// Reply block: u64 little-endian length, then ChannelMessageResponse
// [payload_json, is_null, is_error]. Freed by on_release.
const void* make_reply_block(const std::string& payload_json) {
    // The reply body is the 3-field ChannelMessageResponse: the answer's JSON text, then false for
    // null, then false for error.
    MsgWriter response;
    response.array(3).str(payload_json).boolean(false).boolean(false);
    const auto& body = response.bytes();
    // malloc is used because the library hands the block back to on_release, which frees it with
    // free. On allocation failure, on_event returns no reply.
    auto* block = static_cast<std::uint8_t*>(std::malloc(8 + body.size()));
    if (block == nullptr) return nullptr;
    const std::uint64_t size = body.size();
    // The length prefix is little-endian, unlike MessagePack's big-endian numbers. A 30-byte body
    // gives the prefix 1e 00 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(size >> (8 * i));
    std::memcpy(block + 8, body.data(), body.size());
    return block;
}

// The provider's business logic: accept every order.
std::string answer_order(Host& host) {
    // Post-increment: the first call returns {"accepted":true,"order":1} and the second returns
    // order 2.
    return "{\"accepted\":true,\"order\":" + std::to_string(host.next_order++) + "}";
}

const void* on_event(const std::uint8_t* record, std::uint32_t length, std::uint64_t runtime_ptr) {
    // runtime_ptr is the Host address that connect sent. The Host must outlive its connection; in
    // run, Cleanup is destroyed before both Host objects and disconnects first.
    auto& host = *reinterpret_cast<Host*>(static_cast<std::uintptr_t>(runtime_ptr));
    const void* reply = nullptr;
    // Nothing may be thrown back into the library.
    try {
        const HostEvent e = read_host_event(record, length);
        // Only channel messages get a reply block; every other event returns nullptr.
        if (e.type == "ChannelProviderMessage" || e.type == "ChannelMessage") {
            const std::string answer = answer_order(host);
            say("  [%s] %s \"%s\" from %s: %s\n", host.label, e.type.c_str(), e.action.c_str(),
                e.sender_name.c_str(), e.payload_json.c_str());
            say("  [%s] replies %s\n", host.label, answer.c_str());
            reply = make_reply_block(answer);
        } else if (e.type == "ProviderClientConnected" || e.type == "ProviderClientDisconnected") {
            say("  [%s] %s: %s on \"%s\"\n", host.label, e.type.c_str(), e.sender_name.c_str(),
                e.channel_name.c_str());
        } else if (e.type == "ChannelDisconnected") {
            say("  [%s] %s: \"%s\"\n", host.label, e.type.c_str(), e.channel_name.c_str());
        } else {
            say("  [%s] %s\n", host.label, e.type.c_str());
        }
        // Recorded after printing, so a main thread waiting in expect prints its own line only
        // after the event's line.
        host.record(e.type);
    } catch (const std::exception& error) {
        say("  [%s] unreadable event: %s\n", host.label, error.what());
        // A record that fails to parse still counts as an event, and run turns it into an error at
        // the very end.
        host.record("unreadable");
    }
    // The record is ours; the library never touches it again.
    deallocate_vorn_buffer(const_cast<std::uint8_t*>(record), length);
    return reply;
}

// Releases a block from make_reply_block. free(nullptr) does nothing, so a missing reply needs no
// special case.
void on_release(const void* pointer) { std::free(const_cast<void*>(pointer)); }

// ---------------------------------------------------------------------------
// The adapter's operations, as this host uses them.

void connect(Host& host, const std::string& app_uuid, std::uint16_t port) {
    MsgWriter message;
    // The outer map has three members: runtime_options, version and runtime_ptr. The inner map
    // below has seven.
    message.map(3);
    message.key("runtime_options").map(7);
    message.key("uuid").str(app_uuid);
    message.key("version").str("");
    message.key("host").str("127.0.0.1");
    message.key("port").uint(port);
    message.key("arguments").str("");
    message.key("port_discovery_mode").str("None");
    message.key("runtime_connect_options").uint(0);
    message.key("version").str("demo-host 1.0");
    // The Host's address as an integer, handed back unchanged to on_event as runtime_ptr.
    message.key("runtime_ptr").uint(reinterpret_cast<std::uintptr_t>(&host));

    const auto& bytes = message.bytes();
    // Unlike the other operations, connect also takes the event callback and the release function
    // for reply blocks.
    const auto document = take(d_tarvelo_connect(bytes.data(), bytes.size(), on_event, on_release), "connect");
    // The result document is the connection handle as an unsigned integer. connected is set only
    // once it was read.
    host.handle = MsgReader(document.data(), document.size()).uint();
    host.connected = true;
}

void disconnect(Host& host) {
    // Cleared first so that Cleanup skips this Host even if the call below throws.
    host.connected = false;
    MsgWriter message;
    message.map(1).key("handle").uint(host.handle);
    const auto document = call(d_tarvelo_disconnect, "disconnect", message);
    // The result must be a boolean. Only its shape is checked, not its value.
    MsgReader(document.data(), document.size()).boolean();
}

std::string create_provider(Host& host, const std::string& name) {
    MsgWriter message;
    message.map(2).key("handle").uint(host.handle).key("provider_name").str(name);
    return call_for_text(d_tarvelo_channels_create_provider, "create provider", message);
}

std::string connect_to_provider(Host& host, const std::string& name, bool wait) {
    MsgWriter message;
    // When wait is true, the call returns only once the connection to the provider exists. run
    // relies on this before dispatching.
    message.map(3).key("handle").uint(host.handle).key("provider_name").str(name).key("wait").boolean(wait);
    return call_for_text(d_tarvelo_channels_connect_to_provider, "connect to provider", message);
}

// Returns the provider's reply as JSON text. In this demo that reply is built by answer_order.
std::string dispatch(Host& host, const std::string& client_id, const std::string& topic,
                     const std::string& payload_json) {
    MsgWriter message;
    message.map(5);
    message.key("handle").uint(host.handle);
    message.key("client_id").str(client_id);
    message.key("payload_json").str(payload_json);
    message.key("topic").str(topic);
    message.key("is_null").boolean(false);
    return call_for_text(d_tarvelo_channels_client_dispatch, "dispatch", message);
}

void disconnect_from_provider(Host& host, const std::string& client_id) {
    MsgWriter message;
    message.map(2).key("handle").uint(host.handle).key("client_id").str(client_id);
    // The result must be nil, and anything else throws in MsgReader::nil.
    const auto document = call(d_tarvelo_channels_disconnect_from_provider, "disconnect from provider", message);
    MsgReader(document.data(), document.size()).nil();
}

std::string runtime_version(Host& host) {
    MsgWriter message;
    message.map(1).key("handle").uint(host.handle);
    return call_for_text(d_tarvelo_desktop_get_version, "get version", message);
}

// ---------------------------------------------------------------------------
// The runtime simulator as a child process: its first output line is the
// port; closing its standard input stops it.

std::filesystem::path own_directory() {
#if defined(_WIN32)
    // GetModuleFileNameW returns the buffer size when the path was cut off, so the buffer doubles
    // until the result is shorter. If the call fails, the current directory is used.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::filesystem::current_path();
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::path(path).parent_path();
#else
    std::error_code ec;
    // /proc/self/exe exists only where procfs is mounted. Elsewhere read_symlink fails and the
    // current directory is used.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : self.parent_path();
#endif
}

// Owns the child process and the parent's ends of its two pipes, and always releases them through
// stop.
class Simulator {
public:
    // A destructor does not run when its constructor throws. The catch calls stop itself, so a
    // started child is still ended and its pipes closed.
    explicit Simulator(const std::filesystem::path& program) {
        if (!std::filesystem::exists(program))
            throw Failure("runtime simulator not found: " + program.string() + " (use --runtime PATH or --port N)");
        try {
            start(program);
            port_ = read_port();
        } catch (...) {
            stop();
            throw;
        }
    }
    // Copying would let two objects close the same handles and wait on the same process.
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    ~Simulator() { stop(); }

    std::uint16_t port() const { return port_; }

private:
    // Collects the first line within 10 seconds in total, dropping \r for CRLF output. "51234\r\n"
    // becomes 51234. "70000" passes the digit check but fails the range check, and at most five
    // digits means stoul cannot overflow.
    std::uint16_t read_port() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char c = 0;
        while (read_char(c, deadline)) {
            if (c == '\n') break;
            if (c != '\r') line += c;
        }
        if (line.empty() || line.size() > 5 || line.find_first_not_of("0123456789") != std::string::npos)
            throw Failure("the runtime simulator did not report its port");
        const unsigned long port = std::stoul(line);
        if (port == 0 || port > 65535) throw Failure("the runtime simulator reported a bad port: " + line);
        return static_cast<std::uint16_t>(port);
    }

#if defined(_WIN32)
    void start(const std::filesystem::path& program) {
        // Both pipes are created inheritable. The parent's own ends are then made non-inheritable,
        // so the child holds only its ends and sees end of input once stop closes stdin_write_.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE child_in = nullptr, child_out = nullptr;
        if (!CreatePipe(&child_in, &stdin_write_, &inherit, 0)) throw Failure("CreatePipe failed");
        if (!CreatePipe(&stdout_read_, &child_out, &inherit, 0)) {
            CloseHandle(child_in);
            throw Failure("CreatePipe failed");
        }
        SetHandleInformation(stdin_write_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(stdout_read_, HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = child_in;
        startup.hStdOutput = child_out;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        // --port 0 asks the simulator for a free port, which it then reports on its first output
        // line.
        std::wstring command = L"\"" + program.wstring() + L"\" --port 0 --exit-on-stdin-eof";
        PROCESS_INFORMATION info{};
        const BOOL ok = CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                       nullptr, nullptr, &startup, &info);
        // The child holds its own copies of these ends. Closing the parent's copies means the read
        // end reports a broken pipe once the child exits.
        CloseHandle(child_in);
        CloseHandle(child_out);
        if (!ok) throw Failure("could not start " + program.string());
        CloseHandle(info.hThread);
        process_ = info.hProcess;
    }

    // Anonymous pipes have no timed read, so this polls for data every 10 ms. It returns false at
    // the deadline or when the pipe breaks because the child ended.
    bool read_char(char& c, std::chrono::steady_clock::time_point deadline) {
        while (std::chrono::steady_clock::now() < deadline) {
            DWORD available = 0;
            if (!PeekNamedPipe(stdout_read_, nullptr, 0, nullptr, &available, nullptr)) return false;
            if (available > 0) {
                DWORD got = 0;
                return ReadFile(stdout_read_, &c, 1, &got, nullptr) && got == 1;
            }
            Sleep(10);
        }
        return false;
    }

    // Closing the child's input first is what asks the simulator to exit. It is given 5 seconds
    // before it is terminated.
    void stop() {
        if (stdin_write_) CloseHandle(std::exchange(stdin_write_, nullptr));
        if (process_) {
            if (WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
            CloseHandle(std::exchange(process_, nullptr));
        }
        if (stdout_read_) CloseHandle(std::exchange(stdout_read_, nullptr));
    }

    HANDLE process_ = nullptr;
    HANDLE stdin_write_ = nullptr;
    HANDLE stdout_read_ = nullptr;
#else
    void start(const std::filesystem::path& program) {
        int in[2], out[2];
        // O_CLOEXEC keeps all four pipe descriptors out of the child. The dup2 file actions give
        // the child its own stdin and stdout copies, without that flag.
        if (pipe2(in, O_CLOEXEC) != 0) throw Failure("pipe failed");
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            throw Failure("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string path = program.string();
        // Mutable arrays are needed because posix_spawn takes char* const[].
        char arg_port[] = "--port", arg_zero[] = "0", arg_eof[] = "--exit-on-stdin-eof";
        char* argv[] = {const_cast<char*>(path.c_str()), arg_port, arg_zero, arg_eof, nullptr};
        const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        // The parent's ends are stored before rc is checked, so stop closes them even when
        // spawning failed.
        stdin_write_ = in[1];
        stdout_read_ = out[0];
        if (rc != 0) {
            // No child exists, so stop must not wait for one.
            pid_ = -1;
            throw Failure("could not start " + path + ": " + std::strerror(rc));
        }
    }

    // Waits only as long as the deadline allows, retrying when a signal interrupts. A read of 0
    // bytes means the child closed its output, which returns false.
    bool read_char(char& c, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{stdout_read_, POLLIN, 0};
            const int ready = poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            const ssize_t got = read(stdout_read_, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            return got == 1;
        }
    }

    // Closing stdin first is the stop request. 500 polls of 10 ms give the child 5 seconds before
    // SIGTERM and a blocking wait reap it.
    void stop() {
        if (stdin_write_ >= 0) close(std::exchange(stdin_write_, -1));
        if (pid_ > 0) {
            int status = 0;
            bool ended = false;
            for (int i = 0; i < 500 && !ended; ++i) {
                ended = waitpid(pid_, &status, WNOHANG) == pid_;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!ended) {
                kill(pid_, SIGTERM);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (stdout_read_ >= 0) close(std::exchange(stdout_read_, -1));
    }

    pid_t pid_ = -1;
    int stdin_write_ = -1;
    int stdout_read_ = -1;
#endif

    // Stays 0 unless read_port succeeded, since the constructor throws otherwise.
    std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------

struct Options {
    // Set by --runtime. It is mutually exclusive with port, which parse_options enforces.
    std::optional<std::filesystem::path> runtime;
    std::optional<std::uint16_t> port;
    bool verbose = false;
};

const char* const usage = "usage: tarvelo_demo_host [--runtime PATH | --port N] [--verbose]\n";

// A repeated option overwrites the earlier one. A value option given last, such as a trailing
// --port, falls through to the usage error. Unknown arguments also return nullopt, which main
// reports with exit code 2.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--runtime" && i + 1 < argc) {
            options.runtime = std::filesystem::path(argv[++i]);
        } else if (arg == "--port" && i + 1 < argc) {
            const std::string text = argv[++i];
            // The same five-digit and 1..65535 rules as read_port, so "0" or "99999" is a usage
            // error.
            if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            const unsigned long port = std::stoul(text);
            if (port == 0 || port > 65535) return std::nullopt;
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else {
            return std::nullopt;
        }
    }
    if (options.runtime && options.port) return std::nullopt;
    return options;
}

// The library logs info lines to standard output; a demo shows only
// warnings and errors unless asked, or unless the user set the filter.
void quiet_library_log(bool verbose) {
    // Must run before the library reads TARVELO_VORN_LOG, which is why main calls it before run.
    // setenv with overwrite 0 keeps a value that is already set.
    if (verbose || std::getenv("TARVELO_VORN_LOG") != nullptr) return;
#if defined(_WIN32)
    _putenv_s("TARVELO_VORN_LOG", "warn");
#else
    setenv("TARVELO_VORN_LOG", "warn", 0);
#endif
}

int run(const Options& options) {
    // Declared first, so it is destroyed last: both connections end before the simulator is
    // stopped.
    std::optional<Simulator> simulator;
    std::uint16_t port;
    if (options.port) {
        port = *options.port;
        say("runtime:  using the runtime on port %u\n", static_cast<unsigned>(port));
    } else {
        // Without --runtime, the simulator is looked up beside this program's own executable.
        const auto program = options.runtime ? *options.runtime
#if defined(_WIN32)
                                             : own_directory() / "tarvelo_runtime_sim.exe";
#else
                                             : own_directory() / "tarvelo_runtime_sim";
#endif
        simulator.emplace(program);
        port = simulator->port();
        say("runtime:  simulator started on port %u\n", static_cast<unsigned>(port));
    }

    Host provider{"provider"};
    Host client{"client"};
    // On any failure, end what is still open before reporting it.
    struct Cleanup {
        Host& a;
        Host& b;
        ~Cleanup() {
            for (Host* h : {&b, &a}) {
                if (!h->connected) continue;
                try {
                    disconnect(*h);
                } catch (const std::exception&) {
                }
            }
        }
    } cleanup{provider, client};

    connect(provider, "demo-provider", port);
    say("provider: connected\n");
    connect(client, "demo-client", port);
    say("client:   connected\n");

    const std::string channel = "orders";
    const std::string provider_id = create_provider(provider, channel);
    say("provider: offers channel \"%s\" (%s)\n", channel.c_str(), provider_id.c_str());

    // The client's connection hears of the new channel through a desktop
    // event of its own. A connect-to-provider stays pending until that event
    // has been handled, and the event then connects once more (a second
    // client that the provider sees join). Give it a moment to arrive first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    say("client:   connecting to \"%s\" (wait = true)\n", channel.c_str());
    const std::string client_id = connect_to_provider(client, channel, true);
    // The provider learns of the client through its own event thread, so the wait keeps the
    // printed lines in a fixed order.
    provider.expect("ProviderClientConnected");
    say("client:   connected to \"%s\" (%s)\n", channel.c_str(), client_id.c_str());

    const std::string order = R"({"item":"tea","quantity":2})";
    say("client:   sends \"place-order\" %s\n", order.c_str());
    const std::string answer = dispatch(client, client_id, "place-order", order);
    say("client:   answer %s\n", answer.c_str());
    // Holds only because next_order starts at 1 and this is the provider's first channel message
    // in this run.
    if (answer != R"({"accepted":true,"order":1})") throw Failure("unexpected answer " + answer);

    const std::string version = runtime_version(provider);
    say("runtime:  version %s\n", version.c_str());

    disconnect_from_provider(client, client_id);
    provider.expect("ProviderClientDisconnected");
    say("client:   left \"%s\"\n", channel.c_str());

    // The last event of a connection arrives before its disconnect returns.
    disconnect(client);
    // The comment above says the last event arrives before disconnect returns, so this normally
    // finds AdapterDisconnected already recorded.
    client.expect("AdapterDisconnected");
    say("client:   disconnected\n");
    disconnect(provider);
    provider.expect("AdapterDisconnected");
    say("provider: disconnected\n");

    // Checked last, so an unreadable event anywhere in the run still fails the demo even when
    // every step succeeded.
    for (Host* host : {&provider, &client}) {
        std::lock_guard lock(host->events_lock);
        for (const auto& e : host->events)
            if (e == "unreadable") throw Failure(std::string("the ") + host->label + " received an unreadable event");
    }
    return 0;
}

}  // namespace

// Exit codes: 2 for a usage error, 1 for any exception from run, and 0 otherwise. run's return
// value is not used because it only returns on success.
int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs(usage, stderr);
        return 2;
    }
    quiet_library_log(options->verbose);
    try {
        run(*options);
    } catch (const std::exception& error) {
        // Flushing stdout first keeps the progress lines ahead of the error message in a shared
        // terminal or log.
        std::fflush(stdout);
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
    say("demo finished\n");
    return 0;
}
