// The ten C exports. Each decodes its argument, finds its connection and runs
// its operation inside the failure guard; nothing unwinds into the host.
#include <string>
#include <string_view>

#include "dll/messages.h"
#include "shared/ffi_utils.h"
#include "tarvelo_adapter.h"

namespace tarvelo {
namespace {

using ffi::fail;

// How an export reports an argument that does not decode.
enum class DecodeText { Display, Debug, Fixed };

// Decodes `Message` from the host's bytes, or reports the failure through fail. Display appends
// the decoder's display text straight after `text`, so its callers end `text` with ": ". For
// example, "Error deserialising runtime handle: " is followed directly by the reason. Debug puts
// ": " between `text` and the decoder's debug text. Fixed reports `text` alone and drops the
// decoder's detail.
template <class Message>
Message decode_or_fail(const std::uint8_t* data, std::uint64_t len, std::string_view text, DecodeText how) {
    auto decoded = mp::decode_message<Message>(data, len);
    if (decoded) return std::move(decoded).value();
    switch (how) {
        case DecodeText::Display:
            fail(std::string(text) + decoded.error().display());
        case DecodeText::Debug:
            fail(std::string(text) + ": " + decoded.error().debug());
        case DecodeText::Fixed:
            break;
    }
    fail(std::string(text));
}

// Until a connection exists no handle names one; a host that passes a stale
// or made-up handle gets an error instead of undefined behaviour.
[[noreturn]] void unknown_handle(std::string_view op, std::uint64_t handle) {
    // The message names the operation and the number as given, for example "tarvelo_disconnect:
    // Unknown handle 7".
    fail(std::string(op) + ": Unknown handle " + std::to_string(handle));
}

}  // namespace
}  // namespace tarvelo

using namespace tarvelo;

extern "C" {

// The two callbacks are left unnamed and are not used. A message that does not decode reports the
// decode error; one that decodes still ends in the fixed connection error.
FfiResult d_tarvelo_connect(const uint8_t* message, uint64_t length, EventCallback, ReleaseCallback) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<RuntimeConnectMessage>(message, length, "Error deserialising runtime options: ",
                                                         DecodeText::Display);
        (void)msg;
        fail("tarvelo_connect: could not connect to the runtime: Connection error");
    });
}

// Decoding comes first, so a malformed message reports the decode error rather than the unknown
// handle.
FfiResult d_tarvelo_disconnect(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<HandleMessage>(message, length, "Error deserialising runtime handle: ",
                                                 DecodeText::Display);
        unknown_handle("tarvelo_disconnect", msg.handle);
    });
}

// Fixed: a decode failure gives only this text, without the decoder's reason.
FfiResult d_tarvelo_channels_create_provider(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<CreateChannelProviderMessage>(
            message, length, "channels_create_provider: Could not deserialise the handle", DecodeText::Fixed);
        unknown_handle("channels_create_provider", msg.handle);
    });
}

FfiResult d_tarvelo_channels_connect_to_provider(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<ConnectToProviderMessage>(
            message, length, "channels_connect_to_provider: Could not deserialise the handle", DecodeText::Fixed);
        unknown_handle("channels_connect_to_provider", msg.handle);
    });
}

// The operation name in this export's messages has no "channels_" prefix, unlike its neighbours.
FfiResult d_tarvelo_channels_disconnect_from_provider(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<DisconnectFromProviderMessage>(
            message, length, "disconnect_from_provider: Could not deserialise the handle", DecodeText::Fixed);
        unknown_handle("disconnect_from_provider", msg.handle);
    });
}

// Debug: a decode failure appends ": " and the decoder's debug text to this message.
FfiResult d_tarvelo_channels_client_dispatch(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<ChannelDispatchMessage>(
            message, length, "channels_client_dispatch: Could not deserialise the handle", DecodeText::Debug);
        unknown_handle("channels_client_dispatch", msg.handle);
    });
}

// Debug, like client_dispatch, because of this export's longer message.
FfiResult d_tarvelo_channels_client_dispatch_to_endpoint(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<ChannelDispatchToEndpointMessage>(
            message, length, "channels_client_dispatch_to_endpoint: Could not deserialise the handle",
            DecodeText::Debug);
        unknown_handle("channels_client_dispatch_to_endpoint", msg.handle);
    });
}

// Decodes the same HandleMessage as disconnect, but reports a failure with the fixed text only.
FfiResult d_tarvelo_desktop_get_version(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<HandleMessage>(message, length, "desktop_get_version: Could not deserialise the handle",
                                                 DecodeText::Fixed);
        unknown_handle("desktop_get_version", msg.handle);
    });
}

FfiResult d_tarvelo_desktop_launch_manifest(const uint8_t* message, uint64_t length) {
    return ffi::panic_to_ffi_result([&]() -> FfiResult {
        auto msg = decode_or_fail<DesktopLaunchManifestMessage>(
            message, length, "desktop_launch_manifest: Could not deserialise the handle", DecodeText::Fixed);
        unknown_handle("desktop_launch_manifest", msg.handle);
    });
}

// Frees a buffer that was given to the host, such as a record from HostEvent::encode, using the
// length that came with it.
void deallocate_vorn_buffer(uint8_t* pointer, uint32_t length) { ffi::deallocate_buffer(pointer, length); }

}  // extern "C"
