/*
 * Turns what the hidden discovery window receives into messages on the bounded channel that
 * connect reads. For a WM_COPYDATA, handle_message decodes the data with read_port_discovery_data
 * and sends {port, true}. For any other message it sends an empty message, which makes connect
 * start the runtime. port_discovery_thread_main runs the window on its own thread until the first
 * WM_COPYDATA or a stop request, then releases the sending ends.
 */
#include "launch/port_discovery.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "codec/json.h"
#include "log/logging.h"

namespace tarvelo {
namespace {

using json = nlohmann::json;

std::string display(const JsonParseError& error) {
    return error.message + " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
}

}  // namespace

Result<std::uint64_t, std::string> read_port_discovery_data(const void* data, std::size_t size) {
    std::string text;
    if (data != nullptr && size >= 2) {
        // Example: 14 bytes give 14 / 2 - 1 = 6 units, and the seventh unit, the NUL, is never
        // read. 15 bytes also give 6, because the odd byte is ignored.
        auto decoded = utf8::from_utf16le(static_cast<const unsigned char*>(data), size / 2 - 1);
        if (!decoded) return Err(std::string("invalid utf-16: lone surrogate found"));
        text = std::move(*decoded);
    }
    auto value = parse_runtime_json(text);
    if (!value) return Err(display(value.error()));
    if (!value->is_object()) return Err(std::string("expected an object with a member \"port\""));
    const auto port = value->find("port");
    if (port == value->end()) return Err(std::string("missing field `port`"));
    // This rejects negative numbers such as -1, floats such as 8080.0 and strings such as "8080".
    if (!port->is_number_unsigned())
        return Err("invalid port " + compact_json(*port) + ", expected an integer from 0 to 18446744073709551615");
    return port->get<std::uint64_t>();
}

bool PortDiscoveryWindowState::handle_message(std::uint32_t message, const void* data, std::size_t size) noexcept {
    // A send failure is ignored, so messages keep flowing whether or not connect still listens or
    // the channel is full.
    if (message != platform::kWmCopyData) {
        try {
            (void)sender.send(PortDiscoveryMessage{});
        } catch (...) {
            // Only running out of memory gets here; the window goes on.
        }
        return false;
    }
    try {
        auto port = read_port_discovery_data(data, size);
        if (!port) {
            TV_ERROR(kPortDiscoveryWindowTarget, "Could not decode port discovery message: {}", port.error());
            // The window ends after any WM_COPYDATA, even one that cannot be decoded, and connect
            // then sees no port.
            return true;
        }
        auto sent = sender.send(PortDiscoveryMessage{*port, true});
        if (!sent)
            TV_ERROR(kPortDiscoveryWindowTarget, "Could not send discovered port to adapter client: {}",
                     sent.error().display());
    } catch (...) {
        // Only running out of memory gets here.
    }
    return true;
}

void PortDiscoveryWindowState::message_dropped(const std::string& why) noexcept {
    try {
        TV_WARN(kPortDiscoveryWindowTarget, "Dropped a port discovery message from another user: {}", why);
    } catch (...) {
        // Out of memory for the line: the message is dropped all the same.
    }
}

Result<std::monostate, std::string> run_port_discovery_window(PortSender sender,
                                                              std::shared_ptr<platform::DiscoveryWindowStop> stop) {
    bool created = false;
    {
        auto state = std::make_unique<PortDiscoveryWindowState>(sender);
        created = platform::run_discovery_window(kPortDiscoveryWindowName, *state, stop);
    }
    sender.release();
    if (!created) return Err(std::string(kCouldNotCreateWindow));
    return std::monostate{};
}

void port_discovery_thread_main(PortSender sender, std::shared_ptr<platform::DiscoveryWindowStop> stop) {
    try {
        auto ran = run_port_discovery_window(std::move(sender), std::move(stop));
        // Nothing may escape a detached thread, so failures end up only on standard error.
        if (!ran) std::fprintf(stderr, "%s\n", ran.error().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

}  // namespace tarvelo
