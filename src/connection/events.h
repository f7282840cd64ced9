// What travels on the event queue from the read loop, through the channel
// mapping, to the adapter client thread. An event owns all its fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "connection/endpoint_id.h"

namespace tarvelo {

class AdapterEvent {
public:
    struct None {};
    struct AdapterConnected {};
    struct AdapterDisconnected {};
    // From the read loop only; the channel mapping turns it into
    // ChannelMessage or ChannelProviderMessage.
    struct InternalChannelMessage {
        EndpointId sender;
        std::string channel_name;
        std::string channel_id;
        std::string action;
        nlohmann::json payload;
        nlohmann::json correlation;
    };
    struct ChannelMessage {
        EndpointId sender;
        std::string channel_name;
        std::string action;
        nlohmann::json payload;
        nlohmann::json correlation;
    };
    struct ChannelProviderMessage {
        EndpointId sender;
        std::string channel_name;
        std::string action;
        nlohmann::json payload;
        nlohmann::json correlation;
    };
    // From the read loop only; the channel mapping answers it and turns it
    // into ProviderClientConnected.
    struct InternalProviderClientConnected {
        std::string channel_name;
        EndpointId client;
        EndpointId provider;
        nlohmann::json correlation;
    };
    struct ProviderClientConnected {
        std::string channel_name;
        EndpointId client;
    };
    struct ProviderClientDisconnected {
        std::string channel_name;
        EndpointId client;
    };
    struct ChannelConnected {
        std::string channel_name;
        EndpointId provider;
    };
    struct ChannelDisconnected {
        std::string channel_name;
        EndpointId provider;
    };

    // In declared order: index() is the variant's number.
    using Variant = std::variant<None, AdapterConnected, AdapterDisconnected, InternalChannelMessage, ChannelMessage,
                                 ChannelProviderMessage, InternalProviderClientConnected, ProviderClientConnected,
                                 ProviderClientDisconnected, ChannelConnected, ChannelDisconnected>;

    AdapterEvent() = default;
    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, AdapterEvent>)
    AdapterEvent(T&& value) : value_(std::forward<T>(value)) {}

    std::size_t index() const noexcept { return value_.index(); }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }
    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&value_);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value_);
    }
    Variant& value() & noexcept { return value_; }
    const Variant& value() const& noexcept { return value_; }
    Variant&& value() && noexcept { return std::move(value_); }

    // The variant's name: None, ChannelMessage, ...
    std::string_view name() const noexcept;

    // ChannelConnected { channel_name: "..", provider: EndpointId { .. } }
    void fmt_debug(std::string& out) const;
    std::string debug() const;

private:
    Variant value_;
};

}  // namespace tarvelo
