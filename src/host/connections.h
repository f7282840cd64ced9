// Connecting and disconnecting: the record behind a handle, the set of live
// connections, and the bodies of d_tarvelo_connect and d_tarvelo_disconnect.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/executor.h"
#include "base/result.h"
#include "host/client_thread.h"
#include "host/records.h"
#include "platform/thread.h"
#include "tarvelo_adapter.h"

namespace tarvelo {

inline constexpr const char* kRuntimeTarget = "tarvelo_adapter_x64::runtime";
inline constexpr std::uint32_t kInstanceMarker = 101;
inline constexpr std::string_view kClientThreadName = "Adapter client thread";

// The record behind a handle; the handle is its address. Shared so that an
// export that has looked a handle up keeps the record alive while it runs,
// even when another thread disconnects the same handle meanwhile.
struct AdapterInstance {
    AdapterInstance(std::shared_ptr<async::Executor> runtime_handle, std::shared_ptr<LockedAdapter> locked_adapter)
        : runtime(std::move(runtime_handle)), adapter(std::move(locked_adapter)) {}
    AdapterInstance(const AdapterInstance&) = delete;
    AdapterInstance& operator=(const AdapterInstance&) = delete;
    // Shuts the executor down (its tasks are stopped and its workers have
    // ended), then lets go of the adapter, whose sockets must not outlive
    // the executor, then of the executor.
    ~AdapterInstance();

    std::uint32_t marker = kInstanceMarker;
    std::shared_ptr<async::Executor> runtime;
    std::shared_ptr<LockedAdapter> adapter;
    // Set once disconnect has taken the handle: an export that found the
    // record before then treats the handle as unknown.
    std::atomic<bool> leaving{false};

    // Stores the client thread's handle (connect, once).
    void set_client_thread(platform::Thread thread);
    // Takes the client thread out and waits until it has ended. "No handle to
    // join" when it was taken already; called on the client thread itself it
    // refuses to wait for itself and leaves the handle in place.
    Result<std::monostate, std::string> join_client_thread();
    bool has_client_thread();

private:
    std::mutex client_mutex_;  // guards client_thread_
    std::optional<platform::Thread> client_thread_;
};

// The handle of an instance: its address.
std::uint64_t handle_of(const AdapterInstance& instance) noexcept;

// The live connections of the process.
void register_instance(std::shared_ptr<AdapterInstance> instance);
// Null when the handle names no live connection.
std::shared_ptr<AdapterInstance> find_instance(std::uint64_t handle);
// Fails with "<op>: Unknown handle <n>" when the handle names no live
// connection.
std::shared_ptr<AdapterInstance> find_instance_or_fail(std::string_view op, std::uint64_t handle);
// Fails with "<op>: Unknown handle <n>": the handle names no live connection
// (any more).
[[noreturn]] void fail_unknown_handle(std::string_view op, std::uint64_t handle);
// Forgets the handle and marks its record as leaving; null when the handle
// names no live connection (any more). Of two threads disconnecting one
// handle, only one gets the record.
std::shared_ptr<AdapterInstance> take_instance(std::uint64_t handle);
// Undoes take_instance when disconnect cannot go on.
void restore_instance(std::shared_ptr<AdapterInstance> instance);

// Connect after its argument has been read: the banner, the executor (made
// with `executor`), the adapter connected under its lock, the client thread
// (started by `start_client_thread`; empty: a platform::Thread). Fails with
// the connect texts; after a failure nothing of the connection is left
// running.
std::shared_ptr<AdapterInstance> connect_instance(const RuntimeConnectMessage& message, EventCallback event_callback,
                                                  ReleaseCallback release_callback,
                                                  async::ExecutorOptions executor = {},
                                                  const platform::StartThread& start_client_thread = {});

// The body of the "Adapter client thread".
void adapter_client_thread_main(AdapterClientContext context) noexcept;

// The export bodies, to be run inside the failure guard.
FfiResult tarvelo_connect(const std::uint8_t* message, std::uint64_t length, EventCallback event_callback,
                          ReleaseCallback release_callback);
FfiResult tarvelo_disconnect(const std::uint8_t* message, std::uint64_t length);

}  // namespace tarvelo
