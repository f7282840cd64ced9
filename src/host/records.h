// The MessagePack records that the exports receive from the host, and the
// host's reply to a channel message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "codec/msgpack_reader.h"
#include "connection/endpoint_id.h"
#include "connection/options.h"

namespace tarvelo {

// d_tarvelo_disconnect, d_tarvelo_desktop_get_version.
struct HandleMessage {
    std::uint64_t handle = 0;

    static Result<HandleMessage, mp::DecodeError> deserialize(mp::MessageReader& reader);
    friend bool operator==(const HandleMessage&, const HandleMessage&) = default;
};

// d_tarvelo_connect.
struct RuntimeConnectMessage {
    RuntimeOptions runtime_options;
    std::string version;
    std::uint64_t runtime_ptr = 0;  // the host's context value, never dereferenced

    static Result<RuntimeConnectMessage, mp::DecodeError> deserialize(mp::MessageReader& reader);
    friend bool operator==(const RuntimeConnectMessage&, const RuntimeConnectMessage&) = default;
};

// d_tarvelo_desktop_launch_manifest.
struct DesktopLaunchManifestMessage {
    std::uint64_t handle = 0;
    std::string manifest_url;
    std::optional<KzlOptions> kzl_options;  // may be left out of the map form; nil in the array form

    static Result<DesktopLaunchManifestMessage, mp::DecodeError> deserialize(mp::MessageReader& reader);
    friend bool operator==(const DesktopLaunchManifestMessage&, const DesktopLaunchManifestMessage&) = default;
};

// d_tarvelo_channels_create_provider.
struct CreateChannelProviderMessage {
    std::uint64_t handle = 0;
    std::string provider_name;

    static Result<CreateChannelProviderMessage, mp::DecodeError> deserialize(mp::MessageReader& reader);
    friend bool operator==(const CreateChannelProviderMessage&, const CreateChannelProviderMessage&) = default;
};

// d_tarvelo_channels_connect_to_provider.
struct ConnectToProviderMessage {
    std::uint64_t handle = 0;
    std::string provider_name;
    bool wait = false;

    static Result<ConnectToProviderMessage, mp::DecodeError> deserialize(mp::MessageReader& reader);
    friend bool operator==(const ConnectToProviderMessage&, const ConnectToProviderMessage&) = default;
};

// d_tarvelo_channels_disconnect_from_provider.
struct DisconnectFromProviderMessage {
    std::uint64_t handle = 0;
    std::string client_id;

    static Result<DisconnectFromProviderMessage, mp::DecodeError> deserialize(mp::MessageReader& reader);
    friend bool operator==(const DisconnectFromProviderMessage&, const DisconnectFromProviderMessage&) = default;
};

// d_tarvelo_channels_client_dispatch.
struct ChannelDispatchMessage {
    std::uint64_t handle = 0;
    std::string client_id;
    std::string payload_json;
    std::string topic;
    bool is_null = false;

    static Result<ChannelDispatchMessage, mp::DecodeError> deserialize(mp::MessageReader& reader);
    friend bool operator==(const ChannelDispatchMessage&, const ChannelDispatchMessage&) = default;
};

// d_tarvelo_channels_client_dispatch_to_endpoint.
struct ChannelDispatchToEndpointMessage {
    std::uint64_t handle = 0;
    EndpointId destination;
    std::string source;
    std::string payload_json;
    std::string topic;
    bool is_null = false;

    static Result<ChannelDispatchToEndpointMessage, mp::DecodeError> deserialize(mp::MessageReader& reader);
    friend bool operator==(const ChannelDispatchToEndpointMessage&, const ChannelDispatchToEndpointMessage&) = default;
};

// The host's answer to a channel message.
struct ChannelMessageResponse {
    std::string payload_json;  // the reply as JSON text, or the host's error text
    bool is_null = false;
    bool is_error = false;

    static Result<ChannelMessageResponse, mp::DecodeError> deserialize(mp::MessageReader& reader);
    friend bool operator==(const ChannelMessageResponse&, const ChannelMessageResponse&) = default;
};

// A reply block: an unaligned little-endian u64 length, then that many bytes
// holding one ChannelMessageResponse. The length must not exceed what the host
// provides behind it; a null block reads as an empty one.
Result<ChannelMessageResponse, mp::DecodeError> read_reply_block(const void* block);

}  // namespace tarvelo
