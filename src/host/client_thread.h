// The "Adapter client thread": drains the connection's event queue, turns the
// events meant for the host into HostEvent records, calls the host's
// callbacks and sends the host's replies to channel messages back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "async/executor.h"
#include "async/fair_lock.h"
#include "connection/endpoint_id.h"
#include "connection/events.h"
#include "tarvelo_adapter.h"

namespace tarvelo {

inline constexpr const char* kAdapterClientTarget = "tarvelo_adapter::adapter_client";

// The adapter behind the adapter lock, shared by the connection's
// AdapterInstance and its client thread. Exports and the client thread take
// `lock` by blocking (never on an executor worker) before touching `adapter`.
struct LockedAdapter {
    explicit LockedAdapter(const RuntimeOptions& options) : adapter(options) {}

    async::FairLock lock;
    TarveloAdapter adapter;
};

// Takes the adapter lock. On an executor worker it throws
// async::BlockingOnWorker instead of blocking the thread that drives the
// connection's tasks.
[[nodiscard]] async::FairLock::Guard lock_adapter(LockedAdapter& locked);

// What the client thread owns for its whole life.
struct AdapterClientContext {
    std::shared_ptr<async::Executor> runtime_handle;
    std::shared_ptr<LockedAdapter> adapter;
    EventCallback event_callback = nullptr;
    ReleaseCallback release_callback = nullptr;
    std::uint64_t runtime_ptr = 0;  // the host's value, passed back untouched
};

// The record given to EventCallback. Texts an event does not fill are empty.
struct HostEvent {
    std::string event_type;
    EndpointId sender;
    std::string channel_name;
    std::string action;
    std::string payload_json;
    std::string correlation_json;
    bool is_null_payload = false;

    // The record of a channel message: payload and correlation as compact
    // JSON texts, is_null_payload when the payload is null.
    static HostEvent make(std::string event_type, EndpointId sender, std::string channel_name, std::string action,
                          const nlohmann::json& payload, const nlohmann::json& correlation);

    // A new process-heap buffer holding the MessagePack array of seven
    // fields, given up to the caller (the host frees it, if at all, with
    // deallocate_vorn_buffer).
    struct Encoded {
        std::uint8_t* data = nullptr;
        std::uint32_t len = 0;
    };
    static Encoded encode(const HostEvent& event);
};

// Handles one event: logs it, delivers it to the host when it is meant for
// it, and replies to channel messages. False for AdapterDisconnected only.
bool handle_adapter_event(AdapterClientContext& context, AdapterEvent event);

// Drains and delivers, one pass per millisecond, until AdapterDisconnected
// has been delivered.
void adapter_client_loop(AdapterClientContext& context);

}  // namespace tarvelo
