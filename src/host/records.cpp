/*
 * Decodes each MessagePack record that the exports receive, plus the host's reply to a channel
 * message. Every deserialize keeps a static constexpr table that pairs member pointers with field
 * names, listed in the struct's member order. It hands that table to the shared read helper, which
 * wraps it with the record name in an mp::RecordDesc and lets mp::read_record fill the struct.
 * read_reply_block strips the host's length prefix, then decodes the bytes that follow through the
 * same path.
 */
#include "host/records.h"

namespace tarvelo {

namespace {
// N is deduced from the table's array type, so each deserialize passes its table without stating
// how many fields it has.
template <class T, std::size_t N>
Result<T, mp::DecodeError> read(mp::MessageReader& r, std::string_view name, const mp::FieldDesc (&fields)[N]) {
    return mp::read_record<T>(r, mp::RecordDesc{name, fields});
}
}  // namespace

Result<HandleMessage, mp::DecodeError> HandleMessage::deserialize(mp::MessageReader& r) {
    // Static, so the table is built once, not on every call.
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&HandleMessage::handle>("handle"),
    };
    return read<HandleMessage>(r, "HandleMessage", kFields);
}

Result<RuntimeConnectMessage, mp::DecodeError> RuntimeConnectMessage::deserialize(mp::MessageReader& r) {
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&RuntimeConnectMessage::runtime_options>("runtime_options"),
        mp::field<&RuntimeConnectMessage::version>("version"),
        mp::field<&RuntimeConnectMessage::runtime_ptr>("runtime_ptr"),
    };
    return read<RuntimeConnectMessage>(r, "RuntimeConnectMessage", kFields);
}

Result<DesktopLaunchManifestMessage, mp::DecodeError> DesktopLaunchManifestMessage::deserialize(mp::MessageReader& r) {
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&DesktopLaunchManifestMessage::handle>("handle"),
        mp::field<&DesktopLaunchManifestMessage::manifest_url>("manifest_url"),
        mp::optional_field<&DesktopLaunchManifestMessage::kzl_options>("kzl_options"),
    };
    return read<DesktopLaunchManifestMessage>(r, "DesktopLaunchManifestMessage", kFields);
}

Result<CreateChannelProviderMessage, mp::DecodeError> CreateChannelProviderMessage::deserialize(mp::MessageReader& r) {
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&CreateChannelProviderMessage::handle>("handle"),
        mp::field<&CreateChannelProviderMessage::provider_name>("provider_name"),
    };
    return read<CreateChannelProviderMessage>(r, "CreateChannelProviderMessage", kFields);
}

Result<ConnectToProviderMessage, mp::DecodeError> ConnectToProviderMessage::deserialize(mp::MessageReader& r) {
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&ConnectToProviderMessage::handle>("handle"),
        mp::field<&ConnectToProviderMessage::provider_name>("provider_name"),
        mp::field<&ConnectToProviderMessage::wait>("wait"),
    };
    return read<ConnectToProviderMessage>(r, "ConnectToProviderMessage", kFields);
}

Result<DisconnectFromProviderMessage, mp::DecodeError> DisconnectFromProviderMessage::deserialize(mp::MessageReader& r) {
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&DisconnectFromProviderMessage::handle>("handle"),
        mp::field<&DisconnectFromProviderMessage::client_id>("client_id"),
    };
    return read<DisconnectFromProviderMessage>(r, "DisconnectFromProviderMessage", kFields);
}

// payload_json and is_null travel together: d_tarvelo_channels_client_dispatch passes both on to
// client_dispatch unchanged.
Result<ChannelDispatchMessage, mp::DecodeError> ChannelDispatchMessage::deserialize(mp::MessageReader& r) {
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&ChannelDispatchMessage::handle>("handle"),
        mp::field<&ChannelDispatchMessage::client_id>("client_id"),
        mp::field<&ChannelDispatchMessage::payload_json>("payload_json"),
        mp::field<&ChannelDispatchMessage::topic>("topic"),
        mp::field<&ChannelDispatchMessage::is_null>("is_null"),
    };
    return read<ChannelDispatchMessage>(r, "ChannelDispatchMessage", kFields);
}

// Same fields as ChannelDispatchMessage except destination and source in place of client_id; the
// export parses payload_json only when is_null is false.
Result<ChannelDispatchToEndpointMessage, mp::DecodeError> ChannelDispatchToEndpointMessage::deserialize(
    mp::MessageReader& r) {
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&ChannelDispatchToEndpointMessage::handle>("handle"),
        mp::field<&ChannelDispatchToEndpointMessage::destination>("destination"),
        mp::field<&ChannelDispatchToEndpointMessage::source>("source"),
        mp::field<&ChannelDispatchToEndpointMessage::payload_json>("payload_json"),
        mp::field<&ChannelDispatchToEndpointMessage::topic>("topic"),
        mp::field<&ChannelDispatchToEndpointMessage::is_null>("is_null"),
    };
    return read<ChannelDispatchToEndpointMessage>(r, "ChannelDispatchToEndpointMessage", kFields);
}

Result<ChannelMessageResponse, mp::DecodeError> ChannelMessageResponse::deserialize(mp::MessageReader& r) {
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&ChannelMessageResponse::payload_json>("payload_json"),
        mp::field<&ChannelMessageResponse::is_null>("is_null"),
        mp::field<&ChannelMessageResponse::is_error>("is_error"),
    };
    return read<ChannelMessageResponse>(r, "ChannelMessageResponse", kFields);
}

Result<ChannelMessageResponse, mp::DecodeError> read_reply_block(const void* block) {
    // A null block goes to the decoder as a zero-length buffer, so it gets the same result as an
    // empty block.
    if (block == nullptr) return mp::decode_message<ChannelMessageResponse>(nullptr, 0);
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    std::uint64_t len = 0;
    // Builds the length from bytes 7 down to 0, shifting 8 bits each step, so bytes[0] is the
    // lowest byte: 05 00 00 00 00 00 00 00 gives 5. Reading one byte at a time needs no alignment.
    for (int i = 7; i >= 0; --i) len = (len << 8) | bytes[i];
    // The record starts right after the 8-byte prefix and is len bytes long.
    return mp::decode_message<ChannelMessageResponse>(bytes + 8, len);
}

}  // namespace tarvelo
