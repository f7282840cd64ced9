// The ten C exports. Each decodes its argument, finds its connection and runs
// its operation inside the failure guard; nothing unwinds into the host.
#include <string>
#include <string_view>
#include <utility>

#include "channels/registry.h"
#include "codec/json.h"
#include "host/connections.h"
#include "host/records.h"
#include "host/results.h"
#include "tarvelo_adapter.h"

namespace tarvelo {
namespace {

using ffi::fail;

// How an export reports an argument that does not decode: its text
// followed by the error's debug text, or its text alone.
enum class DecodeText { Debug, Fixed };

template <class Message>
Message decode_or_fail(const std::uint8_t* data, std::uint64_t len, std::string_view text, DecodeText how) {
    auto decoded = mp::decode_message<Message>(data, len);
    if (decoded) return std::move(decoded).value();
    if (how == DecodeText::Debug) fail(std::string(text) + ": " + decoded.error().debug());
    fail(std::string(text));
}

// The frame of an export after its argument: the live connection behind the
// handle (a stale or made-up handle gets an error instead of undefined
// behaviour), kept alive while the export runs.
struct Call {
    Call(std::string_view op_name, std::uint64_t handle_value)
        : op(op_name), handle(handle_value), instance(find_instance_or_fail(op, handle)) {}

    // Runs the operation that `make` starts to completion on this thread,
    // under the adapter lock. A disconnect on another thread may have shut
    // the executor down meanwhile: the handle is then no longer live.
    template <class Make>
    auto locked(Make&& make) {
        auto guard = lock();
        try {
            return instance->runtime->block_on(make(instance->adapter->adapter));
        } catch (const async::ExecutorStopped&) {
            fail_unknown_handle(op, handle);
        }
    }

    // The adapter lock, unless a disconnect has taken the handle meanwhile.
    async::FairLock::Guard lock() {
        auto guard = lock_adapter(*instance->adapter);
        if (instance->leaving) fail_unknown_handle(op, handle);
        return guard;
    }

    // Waits, without the adapter lock, for an acknowledgement. An executor
    // already shut down by a disconnect on another thread can deliver
    // nothing any more: the same as a closed channel.
    Result<AckOutcome, async::oneshot::RecvError> wait(async::oneshot::Receiver<AckOutcome>& receiver) {
        try {
            return instance->runtime->block_on(receiver.recv());
        } catch (const async::ExecutorStopped&) {
            return Err(async::oneshot::RecvError{});
        }
    }

    std::string_view op;
    std::uint64_t handle;
    std::shared_ptr<AdapterInstance> instance;
};

// The dispatch exports' common end: wait for the answer without the lock,
// then the result's compact JSON.
FfiResult dispatch_answer(Call& call, async::oneshot::Receiver<AckOutcome> receiver, std::string_view receive_failed,
                          std::string_view result_failed) {
    auto outcome = call.wait(receiver);
    if (!outcome) fail(std::string(receive_failed) + ": " + outcome.error().debug());
    auto result = dispatch_result(std::move(outcome).value());
    if (!result) fail(std::string(result_failed) + ": " + result.error().debug());
    return ffi::to_ffi_result_str(compact_json(*result));
}

}  // namespace
}  // namespace tarvelo

using namespace tarvelo;

extern "C" {

FfiResult d_tarvelo_connect(const uint8_t* message, uint64_t length, EventCallback event_callback,
                            ReleaseCallback release_callback) {
    return ffi::panic_to_ffi_result(
        [&]() -> FfiResult { return tarvelo_connect(message, length, event_callback, release_callback); });
}

FfiResult d_tarvelo_disconnect(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult { return tarvelo_disconnect(message, length); });
}

FfiResult d_tarvelo_channels_create_provider(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<CreateChannelProviderMessage>(
            message, length, "channels_create_provider: Could not deserialise the handle", DecodeText::Fixed);
        Call call("channels_create_provider", msg.handle);
        auto id = call.locked([&](TarveloAdapter& a) { return a.create_provider(std::move(msg.provider_name)); });
        if (!id) fail("channels_create_provider: Unable to create channel provider. " + id.error().display());
        return ffi::to_ffi_result_str(*id);
    });
}

FfiResult d_tarvelo_channels_connect_to_provider(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<ConnectToProviderMessage>(
            message, length, "channels_connect_to_provider: Could not deserialise the handle", DecodeText::Fixed);
        Call call("channels_connect_to_provider", msg.handle);
        ChannelConnector connector =
            call.locked([&](TarveloAdapter& a) { return a.register_connector(std::move(msg.provider_name)); });
        // The wait for the provider runs without the lock: the client thread
        // needs it to complete this very connector.
        ChannelClientResult client = Err(AdapterError::connection());
        try {
            client = call.instance->runtime->block_on(connector.connect(msg.wait));
        } catch (const async::ExecutorStopped&) {
            // Disconnected on another thread while waiting: the connection
            // has ended.
        }
        if (!client)
            fail("channels_connect_to_provider: Unable to connect to channel provider: " + client.error().display());
        std::string id = client->provider_identity.channel_id;
        {
            auto guard = call.lock();
            call.instance->adapter->adapter.channels.insert_client(std::move(client).value());
        }
        return ffi::to_ffi_result_str(id);
    });
}

FfiResult d_tarvelo_channels_disconnect_from_provider(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<DisconnectFromProviderMessage>(
            message, length, "disconnect_from_provider: Could not deserialise the handle", DecodeText::Fixed);
        Call call("disconnect_from_provider", msg.handle);
        auto done =
            call.locked([&](TarveloAdapter& a) { return a.disconnect_from_provider(std::move(msg.client_id)); });
        if (!done) fail("disconnect_from_provider: Could not disconnect from channel: " + done.error().display());
        return ffi::to_ffi_result_nil();
    });
}

FfiResult d_tarvelo_channels_client_dispatch(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<ChannelDispatchMessage>(
            message, length, "channels_client_dispatch: Could not deserialise the handle", DecodeText::Debug);
        Call call("channels_client_dispatch", msg.handle);
        auto receiver = call.locked([&](TarveloAdapter& a) {
            return a.client_dispatch(std::move(msg.client_id), std::move(msg.payload_json), std::move(msg.topic),
                                     msg.is_null);
        });
        if (!receiver)
            fail("channels_client_dispatch: Error while dispatching message on channel: " + receiver.error().debug());
        return dispatch_answer(call, std::move(receiver).value(), "channels_client_dispatch error: Failed to receive ack",
                               "channels_client_dispatch error: Error while processing ack result");
    });
}

FfiResult d_tarvelo_channels_client_dispatch_to_endpoint(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<ChannelDispatchToEndpointMessage>(
            message, length, "channels_client_dispatch_to_endpoint: Could not deserialise the handle",
            DecodeText::Debug);
        nlohmann::json payload;
        if (!msg.is_null) {
            auto parsed = parse_runtime_json(msg.payload_json);
            if (!parsed)
                fail("channels_client_dispatch_to_endpoint: Payload was not valid JSON: " + parsed.error().debug());
            payload = std::move(parsed).value();
        }
        Call call("channels_client_dispatch_to_endpoint", msg.handle);
        auto receiver = call.locked([&](TarveloAdapter& a) {
            return a.client_dispatch_to_endpoint(std::move(msg.destination), std::move(msg.source),
                                                 std::move(msg.topic), std::move(payload));
        });
        if (!receiver)
            fail("channels_client_dispatch_to_endpoint: Error while dispatching message on channel: " +
                 receiver.error().debug());
        return dispatch_answer(call, std::move(receiver).value(),
                               "channels_client_dispatch_to_endpoint: Error receiving ack",
                               "channels_client_dispatch_to_endpoint: Error processing ack result");
    });
}

FfiResult d_tarvelo_desktop_get_version(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<HandleMessage>(message, length, "desktop_get_version: Could not deserialise the handle",
                                                 DecodeText::Fixed);
        Call call("desktop_get_version", msg.handle);
        auto version = call.locked([](TarveloAdapter& a) { return a.get_version(); });
        if (!version) fail("desktop_get_version: Could not get version " + version.error().display());
        return ffi::to_ffi_result_str(*version);
    });
}

FfiResult d_tarvelo_desktop_launch_manifest(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<DesktopLaunchManifestMessage>(
            message, length, "desktop_launch_manifest: Could not deserialise the handle", DecodeText::Fixed);
        Call call("desktop_launch_manifest", msg.handle);
        auto data = call.locked([&](TarveloAdapter& a) {
            return a.launch_manifest(std::move(msg.manifest_url), std::move(msg.kzl_options));
        });
        if (!data) fail("desktop_launch_manifest: Could not launch manifest. " + data.error().display());
        return ffi::to_ffi_result_json(*data);
    });
}

void deallocate_vorn_buffer(uint8_t* pointer, uint32_t length) { ffi::deallocate_buffer(pointer, length); }

}  // extern "C"
