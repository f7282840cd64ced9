// A host as the connection tests play it: one connection's view through the
// two callbacks, the messages of connect and disconnect, and what the process
// can see of the library from outside (its log file, its threads, its
// sockets).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "abi/library.h"

namespace host {

const Library& lib();

// Liveness only: a test that would hang fails instead.
constexpr auto kPatience = std::chrono::seconds(60);

// What one connection's host saw. Its address is the connection's
// runtime_ptr, which is how the callbacks find it again.
struct Host {
    struct Event {
        Bytes record;
        std::thread::id thread;
        std::optional<std::string> thread_name;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    std::vector<std::thread::id> release_threads;
    // What the event callback returns; ReleaseCallback must get it back.
    const int token = 0;

    std::uint64_t runtime_ptr() const { return reinterpret_cast<std::uintptr_t>(this); }

    bool wait_for_events(std::size_t count, std::chrono::milliseconds patience = kPatience) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] { return events.size() >= count; });
    }
    std::vector<Event> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<std::thread::id> releases() {
        std::lock_guard lock(mutex);
        return release_threads;
    }
};

// A host the callbacks may reach while this lives; a runtime_ptr that came
// back changed, or a callback after the host has gone, shows as a stray
// callback instead of a crash.
class Registered {
public:
    explicit Registered(Host& h);
    ~Registered();
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

private:
    Host& host_;
};

const void* on_event(const std::uint8_t* record, std::uint32_t length, std::uint64_t runtime_ptr);
void on_release(const void* pointer);
// Callbacks that found no host since the last call, described.
std::vector<std::string> take_stray_callbacks();

Bytes connect_message(const std::string& host_name, std::int64_t port, std::uint64_t runtime_ptr);
Bytes handle_message(std::uint64_t handle);
// The handle inside a successful connect result: an unsigned integer in its
// shortest form.
std::optional<std::uint64_t> handle_of(const RawResult& r);
// The record of the end of a connection.
extern const Bytes kAdapterDisconnected;

// Connects `h` to 127.0.0.1:`port`, expecting success; the handle (0 after a
// failure, which has been reported).
std::uint64_t connect(Host& h, std::uint16_t port);
// The connect's error text, or "<connected>".
std::string connect_error(const std::string& host_name, std::int64_t port, Host& h);
// Disconnects, expecting the result true.
void disconnect(std::uint64_t handle);
// The end of the connection arrived once, last, on one library thread, and
// its release came back on that thread.
void expect_ended_once(Host& h, std::size_t events_before);

// The file the library logs to in this process.
std::filesystem::path library_log_file();
// Threads of this process.
std::size_t thread_count();
// Sockets this process holds open whose remote end is `port` (on this
// machine: the runtimes all listen on 127.0.0.1);
// none where the system does not tell.
std::optional<std::size_t> sockets_connected_to(std::uint16_t port);

}  // namespace host
