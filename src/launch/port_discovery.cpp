#include "launch/port_discovery.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "codec/json.h"
#include "log/logging.h"

namespace tarvelo {
namespace {

using json = nlohmann::json;

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// `count` UTF-16LE units from `bytes` as UTF-8; none for a lone surrogate.
std::optional<std::string> utf16le_to_utf8(const unsigned char* bytes, std::size_t count) {
    std::string out;
    out.reserve(count);
    const auto unit = [bytes](std::size_t i) -> char16_t {
        return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    };
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= count) return std::nullopt;
            const char16_t low = unit(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string display(const JsonParseError& error) {
    return error.message + " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
}

}  // namespace

Result<std::uint64_t, std::string> read_port_discovery_data(const void* data, std::size_t size) {
    std::string text;
    if (data != nullptr && size >= 2) {
        auto decoded = utf16le_to_utf8(static_cast<const unsigned char*>(data), size / 2 - 1);
        if (!decoded) return Err(std::string("invalid utf-16: lone surrogate found"));
        text = std::move(*decoded);
    }
    auto value = parse_runtime_json(text);
    if (!value) return Err(display(value.error()));
    if (!value->is_object()) return Err(std::string("expected an object with a member \"port\""));
    const auto port = value->find("port");
    if (port == value->end()) return Err(std::string("missing field `port`"));
    if (!port->is_number_unsigned())
        return Err("invalid port " + compact_json(*port) + ", expected an integer from 0 to 18446744073709551615");
    return port->get<std::uint64_t>();
}

bool PortDiscoveryWindowState::handle_message(std::uint32_t message, const void* data, std::size_t size) noexcept {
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
        if (!ran) std::fprintf(stderr, "%s\n", ran.error().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

}  // namespace tarvelo
