#include "launch/port_choice.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "launch/launcher.h"
#include "log/logging.h"
#include "platform/thread.h"

namespace tarvelo {
namespace {

namespace asio = boost::asio;
using LaunchResult = Result<std::monostate, std::string>;

// Runs the launcher on connect's own thread, which drives connect: writing
// the image, waiting for the machine-wide mutex and starting the process
// block that thread alone.
LaunchResult launch_here(const KzlLauncher& launch, const RuntimeOptions& options) {
    try {
        return launch(options);
    } catch (const std::exception& e) {
        return Err("Could not launch KZL: " + std::string(e.what()));
    }
}

// Ends the discovery window's loop when connect stops listening, however it
// stops (a port, a failure, or the executor dropping connect), so that no
// window or socket of an abandoned discovery lingers.
struct StopWindowOnExit {
    std::shared_ptr<platform::DiscoveryWindowStop> stop;
    ~StopWindowOnExit() { stop->request(); }
};

}  // namespace

asio::awaitable<Result<std::int32_t, PortError>> await_discovered_port(PortReceiver receiver,
                                                                      const RuntimeOptions& options,
                                                                      const KzlLauncher& launch) {
    bool launched = false;
    for (;;) {
        auto message = co_await receiver.recv();
        if (!message) co_return Err(PortError{kNoPortDiscovered});
        if (!message->port_received) {
            if (!launched) {
                launched = true;
                auto started = launch_here(launch, options);
                if (!started) co_return Err(PortError{std::move(started).error()});
            }
            continue;
        }
        const auto port = static_cast<std::int32_t>(static_cast<std::uint32_t>(message->port.value_or(0)));
        TV_INFO(kRuntimeConnectionTarget, "Discovered port from runtime: {}", port);
        // Whatever is still queued is dropped, and the window's later sends
        // fail.
        receiver.close();
        co_return port;
    }
}

asio::awaitable<Result<std::int32_t, PortError>> determine_port(RuntimeOptions options) {
    co_return co_await determine_port(std::move(options), KzlLauncher(launch_kzl));
}

asio::awaitable<Result<std::int32_t, PortError>> determine_port(RuntimeOptions options, KzlLauncher launch) {
    if (options.port_discovery_mode == PortDiscoveryMode::None) {
        TV_INFO(kRuntimeConnectionTarget, "Using manually configured port: {}", options.port);
        co_return options.port;
    }
    auto [sender, receiver] = bounded_channel<PortDiscoveryMessage>(kPortChannelCapacity);
    StopWindowOnExit window{std::make_shared<platform::DiscoveryWindowStop>()};
    try {
        platform::Thread([sender = std::move(sender), stop = window.stop]() mutable {
            port_discovery_thread_main(std::move(sender), std::move(stop));
        }).detach();
    } catch (const std::system_error& e) {
        co_return Err(PortError{"Could not start the port discovery thread: " + std::string(e.what())});
    }
    co_return co_await await_discovered_port(std::move(receiver), options, launch);
}

}  // namespace tarvelo
