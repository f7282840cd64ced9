#include "host/connections.h"

#include <exception>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "host/results.h"
#include "log/logging.h"
#include "log/setup.h"
#include "platform/os_error.h"
#include "platform/thread_name.h"

namespace tarvelo {
namespace {

using ffi::fail;

constexpr std::string_view kConnectPrefix = "tarvelo_connect: could not connect to the runtime: ";

// The live connections by handle. Created on first use and never destroyed:
// a host that exits without disconnecting must not have its connections
// torn down by a static destructor while their threads still run.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<AdapterInstance>> live;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// An operating-system error as its display text: the message and the code.
std::string os_error_display(const std::error_code& code) { return platform::os_error_from(code).display(); }

}  // namespace

AdapterInstance::~AdapterInstance() {
    if (runtime) runtime->shutdown();
    adapter.reset();
    runtime.reset();
    // Only reached with a thread still attached when a record is dropped
    // without disconnect; the thread ends by itself once its executor has
    // stopped, and must not take the process down with it.
    if (client_thread_ && client_thread_->joinable()) client_thread_->detach();
}

void AdapterInstance::set_client_thread(platform::Thread thread) {
    std::lock_guard lock(client_mutex_);
    client_thread_.emplace(std::move(thread));
}

bool AdapterInstance::has_client_thread() {
    std::lock_guard lock(client_mutex_);
    return client_thread_.has_value();
}

Result<std::monostate, std::string> AdapterInstance::join_client_thread() {
    std::optional<platform::Thread> thread;
    {
        std::lock_guard lock(client_mutex_);
        if (!client_thread_) return Err(std::string("No handle to join"));
        if (client_thread_->is_current())
            return Err(os_error_display(std::make_error_code(std::errc::resource_deadlock_would_occur)));
        thread = std::exchange(client_thread_, std::nullopt);
    }
    if (thread->joinable()) thread->join();
    return std::monostate{};
}

std::uint64_t handle_of(const AdapterInstance& instance) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&instance));
}

void register_instance(std::shared_ptr<AdapterInstance> instance) {
    auto& r = registry();
    const std::uint64_t handle = handle_of(*instance);
    std::lock_guard lock(r.mutex);
    r.live[handle] = std::move(instance);
}

std::shared_ptr<AdapterInstance> find_instance(std::uint64_t handle) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.live.find(handle);
    return it == r.live.end() ? nullptr : it->second;
}

std::shared_ptr<AdapterInstance> find_instance_or_fail(std::string_view op, std::uint64_t handle) {
    auto instance = find_instance(handle);
    if (!instance) fail_unknown_handle(op, handle);
    return instance;
}

void fail_unknown_handle(std::string_view op, std::uint64_t handle) {
    fail(std::string(op) + ": Unknown handle " + std::to_string(handle));
}

std::shared_ptr<AdapterInstance> take_instance(std::uint64_t handle) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.live.find(handle);
    if (it == r.live.end()) return nullptr;
    auto instance = std::move(it->second);
    r.live.erase(it);
    instance->leaving = true;
    return instance;
}

void restore_instance(std::shared_ptr<AdapterInstance> instance) {
    instance->leaving = false;
    register_instance(std::move(instance));
}

void adapter_client_thread_main(AdapterClientContext context) noexcept {
    platform::set_current_thread_name(kClientThreadName);
    try {
        adapter_client_loop(context);
    } catch (...) {
        // A failure that ends the thread is not reported; disconnect's join
        // still succeeds.
    }
    TV_INFO(kRuntimeTarget, "Closing the adapter connection");
    context = AdapterClientContext{};
}

std::shared_ptr<AdapterInstance> connect_instance(const RuntimeConnectMessage& message, EventCallback event_callback,
                                                  ReleaseCallback release_callback, async::ExecutorOptions executor,
                                                  const platform::StartThread& start_client_thread) {
    TV_INFO(kRuntimeTarget, "\n**** Initialising the Tarvelo Runtime Adapter v.{} ****", message.version);
    const RuntimeOptions options = message.runtime_options;

    auto created = async::Executor::create(std::move(executor));
    if (!created) fail("Failed to create: " + created.error());
    // From here on a failure drops the instance, which shuts the executor
    // down before it lets the adapter go.
    auto instance = std::make_shared<AdapterInstance>(std::shared_ptr<async::Executor>(std::move(created).value()),
                                                      std::make_shared<LockedAdapter>(options));

    {
        auto guard = lock_adapter(*instance->adapter);
        auto connected = instance->runtime->block_on(instance->adapter->adapter.connect());
        guard.unlock();
        if (!connected) {
            auto& error = connected.error();
            if (const auto* adapter_error = std::get_if<AdapterError>(&error))
                fail(std::string(kConnectPrefix) + adapter_error->display());
            fail(std::get<PortError>(error).text);
        }
    }

    AdapterClientContext context{instance->runtime, instance->adapter, event_callback, release_callback,
                                 message.runtime_ptr};
    try {
        auto body = [context]() mutable { adapter_client_thread_main(std::move(context)); };
        instance->set_client_thread(start_client_thread ? start_client_thread(std::move(body))
                                                        : platform::Thread(std::move(body)));
    } catch (const std::system_error& e) {
        fail("Could not start adapter client: " + os_error_display(e.code()));
    }
    return instance;
}

FfiResult tarvelo_connect(const std::uint8_t* message, std::uint64_t length, EventCallback event_callback,
                          ReleaseCallback release_callback) {
    auto initialised = log::initialise();
    if (!initialised) fail(std::move(initialised).error());
    if (*initialised == log::Setup::NoPath) fail("Could not initialise the adapter");

    auto decoded = mp::decode_message<RuntimeConnectMessage>(message, length);
    if (!decoded) fail("Error deserialising runtime options: " + decoded.error().display());

    auto instance = connect_instance(*decoded, event_callback, release_callback);
    const std::uint64_t handle = handle_of(*instance);
    register_instance(std::move(instance));
    return ffi::to_ffi_result_u64(handle);
}

FfiResult tarvelo_disconnect(const std::uint8_t* message, std::uint64_t length) {
    auto decoded = mp::decode_message<HandleMessage>(message, length);
    if (!decoded) fail("Error deserialising runtime handle: " + decoded.error().display());

    // Refused before anything is asked of the connection.
    if (async::Executor::is_worker_thread()) throw async::BlockingOnWorker();
    auto instance = take_instance(decoded->handle);
    if (!instance) fail_unknown_handle("tarvelo_disconnect", decoded->handle);
    auto adapter = instance->adapter;
    try {
        // Before queueing for the lock: an operation that holds it while it
        // waits for an answer that never comes is released when the read
        // loop ends.
        adapter->adapter.ask_read_loop_to_stop();
        {
            auto guard = lock_adapter(*adapter);
            instance->runtime->block_on(adapter->adapter.disconnect());
        }
        TV_INFO(kRuntimeTarget, "Waiting for adapter client thread to exit...");
        if (auto joined = instance->join_client_thread(); !joined)
            fail("Error waiting for client thread to exit: " + joined.error());
    } catch (...) {
        // The handle stays usable (called from the host's callback, say), so
        // that a disconnect from another thread can still end the connection.
        restore_instance(std::move(instance));
        throw;
    }

    // The client thread has ended, so nothing runs on the executor for the
    // host any more.
    instance->runtime->shutdown();
    adapter.reset();
    instance.reset();
    return ffi::to_ffi_result_bool(true);
}

}  // namespace tarvelo
