// Feeds arbitrary bytes to the reader of every record that the host can send,
// and renders every outcome: the display and debug texts of an error, the
// debug texts of what was decoded. Any crash, sanitizer report, leak or hang
// is a finding.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "codec/msgpack_reader.h"
#include "host/records.h"

namespace {

using namespace tarvelo;

// Keeps the optimiser from dropping texts that are only built.
volatile std::size_t g_sink;

void consume(const std::string& text) { g_sink = g_sink + text.size(); }

void render_error(const mp::DecodeError& error) {
    consume(error.display());
    consume(error.debug());
}

void render(const HandleMessage&) {}
void render(const CreateChannelProviderMessage& m) { consume(tarvelo::quoted(m.provider_name)); }
void render(const ConnectToProviderMessage& m) { consume(tarvelo::quoted(m.provider_name)); }
void render(const DisconnectFromProviderMessage& m) { consume(tarvelo::quoted(m.client_id)); }
void render(const ChannelDispatchMessage& m) {
    consume(tarvelo::quoted(m.client_id));
    consume(tarvelo::quoted(m.payload_json));
    consume(tarvelo::quoted(m.topic));
}
void render(const ChannelDispatchToEndpointMessage& m) {
    consume(m.destination.debug());
    consume(tarvelo::quoted(m.source));
    consume(tarvelo::quoted(m.payload_json));
    consume(tarvelo::quoted(m.topic));
}
void render(const RuntimeConnectMessage& m) {
    consume(m.runtime_options.debug());
    consume(tarvelo::quoted(m.version));
}
void render(const DesktopLaunchManifestMessage& m) {
    consume(tarvelo::quoted(m.manifest_url));
    if (m.kzl_options) {
        consume(m.kzl_options->debug());
        consume(m.kzl_options->serialize().dump());
    }
}
void render(const ChannelMessageResponse& m) { consume(tarvelo::quoted(m.payload_json)); }

template <class T>
void decode(const std::uint8_t* data, std::uint64_t size) {
    auto result = mp::decode_message<T>(data, size);
    if (result) render(*result);
    else render_error(result.error());
}

template <class R>
void render_result(const R& result) {
    if (result) render(*result);
    else render_error(result.error());
}

void reply_blocks(const std::uint8_t* data, std::size_t size) {
    // The input as the record behind a length that matches it exactly.
    std::vector<std::uint8_t> block(8 + size);
    const std::uint64_t len = size;
    for (int k = 0; k < 8; ++k) block[k] = static_cast<std::uint8_t>(len >> (8 * k));
    if (size != 0) std::memcpy(block.data() + 8, data, size);
    render_result(read_reply_block(block.data()));

    // The input as a whole block, when its own length stays inside it (the
    // host promises that much).
    if (size >= 8) {
        std::uint64_t own = 0;
        for (int k = 0; k < 8; ++k) own |= static_cast<std::uint64_t>(data[k]) << (8 * k);
        if (own <= size - 8) render_result(read_reply_block(data));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // With a length of 0 the pointer must not be touched at all.
    const std::uint8_t* input = size == 0 ? nullptr : data;

    decode<HandleMessage>(input, size);
    decode<RuntimeConnectMessage>(input, size);
    decode<DesktopLaunchManifestMessage>(input, size);
    decode<CreateChannelProviderMessage>(input, size);
    decode<ConnectToProviderMessage>(input, size);
    decode<DisconnectFromProviderMessage>(input, size);
    decode<ChannelDispatchMessage>(input, size);
    decode<ChannelDispatchToEndpointMessage>(input, size);
    decode<ChannelMessageResponse>(input, size);
    reply_blocks(data, size);

    // The text helpers that the error texts are built with.
    consume(tarvelo::quoted(std::string_view(reinterpret_cast<const char*>(data), size)));
    if (size >= 8) {
        double value;
        std::memcpy(&value, data, sizeof value);
        consume(float_text(value));
    }
    return 0;
}
