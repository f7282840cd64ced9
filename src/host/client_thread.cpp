/*
 * Runs the adapter client thread: each pass takes the adapter lock, pulls the queued events
 * through the connection's executor, and then handles them one by one after the lock is released.
 * Events meant for the host become HostEvent records, encoded as MessagePack and passed to the
 * host's event callback. Channel and provider messages expect a reply block from that callback.
 * Its JSON payload is trimmed, checked and sent back under the adapter lock with the message's
 * correlation. An ExecutorStopped exception ends the thread; any other exception is logged, and
 * delivery goes on.
 */
#include "host/client_thread.h"

#include <chrono>
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/utf8.h"
#include "channels/connector.h"
#include "channels/registry.h"
#include "codec/heap_buffer.h"
#include "codec/json.h"
#include "codec/msgpack_writer.h"
#include "host/records.h"
#include "log/logging.h"
#include "platform/thread.h"

#include "async/coroutine_diagnostics.h"

namespace tarvelo {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// `text` without Unicode White_Space at its start and end.
std::string_view trim_white_space(std::string_view text) {
    // `begin` is the start of the first non-white-space character. For example, in "  a b " begin
    // becomes 2 and end becomes 5, which gives "a b".
    std::size_t begin = 0;
    std::size_t end = 0;  // just past the last character that is not white space
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        // An ill-formed sequence counts as one byte that is not white space.
        const utf8::Decoded d = utf8::decode_lax(text, i);
        if (!utf8::is_white_space(d.code_point)) {
            if (!seen) begin = i;
            seen = true;
            end = i + d.length;
        }
        i += d.length;
    }
    // When the text is empty or holds only white space, `seen` stays false and the result is an
    // empty view.
    return seen ? text.substr(begin, end - begin) : std::string_view();
}

// Whatever the host returns is not looked at; it is passed straight back to the release callback,
// even when it is null.
void deliver_without_reply(AdapterClientContext& context, const HostEvent& event) {
    const auto record = HostEvent::encode(event);
    const void* returned = context.event_callback(record.data, record.len, context.runtime_ptr);
    context.release_callback(returned);
}

template <class Message>
void deliver_with_reply(AdapterClientContext& context, Message message) {
    // `provider` selects the event type name and the wording of the logs. `channel` refers to
    // message.channel_name, which is not moved, so it stays valid for the logs below. The
    // correlation is only read here, so it is still intact for the reply.
    constexpr bool provider = std::is_same_v<Message, AdapterEvent::ChannelProviderMessage>;
    const std::string& channel = message.channel_name;
    const auto record = HostEvent::encode(HostEvent::make(provider ? "ChannelProviderMessage" : "ChannelMessage",
                                                          std::move(message.sender), channel,
                                                          std::move(message.action), message.payload,
                                                          message.correlation));
    const void* returned = context.event_callback(record.data, record.len, context.runtime_ptr);
    // A null return means that no reply goes back and nothing is released.
    if (returned == nullptr) {
        TV_ERROR(kAdapterClientTarget, "Unknown error occurred when invoking callback for channel provider '{}'",
                 channel);
        return;
    }
    // The reply is read before the block goes back through release_callback, because reading uses
    // the host's memory.
    auto response = read_reply_block(returned);
    context.release_callback(returned);
    if (!response) {
        TV_ERROR(kAdapterClientTarget, "Could not deserialize response: {}", response.error().display());
        return;
    }

    // The reply stays null when the host's response is null or trims to nothing, and null is then
    // sent as the reply.
    json reply;  // null
    if (!response->is_null) {
        const std::string_view trimmed = trim_white_space(response->payload_json);
        // Only provider messages honour the error flag. For client messages is_error is ignored
        // and the payload is parsed as usual.
        if (provider && response->is_error) {
            TV_ERROR(kAdapterClientTarget, "Error occurred invoking callback for channel provider '{}': {}", channel,
                     trimmed);
            return;
        }
        if (trimmed.empty()) {
            if (provider) {
                TV_WARN(kAdapterClientTarget,
                        "Empty string (invalid JSON) returned by the channel provider '{}'. Assuming an empty "
                        "response (null ptr is preferred).",
                        channel);
            } else {
                TV_WARN(kAdapterClientTarget,
                        "Empty string (invalid JSON) returned from channel provider '{}'. Assuming an empty "
                        "response (null ptr is preferred).",
                        channel);
            }
        } else {
            // The untrimmed payload is parsed; trimming only decides whether it counts as empty. A
            // parse failure sends no reply at all.
            auto parsed = parse_runtime_json(response->payload_json);
            if (!parsed) {
                if (provider) {
                    TV_ERROR(kAdapterClientTarget,
                             "Invalid JSON returned by the channel provider '{}', this will not be sent to the client.",
                             channel);
                } else {
                    TV_ERROR(kAdapterClientTarget,
                             "Invalid JSON returned by the channel client, this will not be sent to the provider '{}'.",
                             channel);
                }
                return;
            }
            reply = std::move(*parsed);
        }
    }

    // The lock is taken only after the host's callback has returned, so the host runs without it.
    auto guard = lock_adapter(*context.adapter);
    context.runtime_handle->block_on(
        reply_to_channel_message(context.adapter->adapter.channels, std::move(message.correlation), std::move(reply)));
}

}  // namespace

async::FairLock::Guard lock_adapter(LockedAdapter& locked) {
    // This check comes before any wait, so a worker thread fails at once instead of stalling the
    // tasks it drives.
    if (async::Executor::is_worker_thread()) throw async::BlockingOnWorker();
    return locked.lock.acquire();
}

HostEvent HostEvent::make(std::string event_type, EndpointId sender, std::string channel_name, std::string action,
                          const json& payload, const json& correlation) {
    HostEvent event;
    event.event_type = std::move(event_type);
    event.sender = std::move(sender);
    event.channel_name = std::move(channel_name);
    event.action = std::move(action);
    // Payload and correlation become compact JSON texts; is_null_payload lets the host tell a null
    // payload from any other value.
    event.payload_json = compact_json(payload);
    event.correlation_json = compact_json(correlation);
    event.is_null_payload = payload.is_null();
    return event;
}

HostEvent::Encoded HostEvent::encode(const HostEvent& event) {
    HeapBuffer buffer;
    // The outer array has seven fields: the event type, the sender as a nested array of five
    // texts, then the channel, action, payload, correlation and the null flag.
    mp::write_array_header(buffer, 7);
    mp::write_str(buffer, event.event_type);
    mp::write_array_header(buffer, 5);
    mp::write_str(buffer, event.sender.uuid);
    mp::write_str(buffer, event.sender.name);
    mp::write_str(buffer, event.sender.channel_name);
    mp::write_str(buffer, event.sender.channel_id);
    mp::write_str(buffer, event.sender.endpoint_id);
    mp::write_str(buffer, event.channel_name);
    mp::write_str(buffer, event.action);
    mp::write_str(buffer, event.payload_json);
    mp::write_str(buffer, event.correlation_json);
    mp::write_bool(buffer, event.is_null_payload);
    const auto size = static_cast<std::uint32_t>(buffer.size());
    return Encoded{buffer.release(), size};
}

bool handle_adapter_event(AdapterClientContext& context, AdapterEvent event) {
    auto& value = event.value();
    // Connected is only logged; the host is not told of it.
    if (std::holds_alternative<AdapterEvent::AdapterConnected>(value)) {
        TV_INFO(kAdapterClientTarget, "Received 'connected' event from the runtime");
    } else if (std::holds_alternative<AdapterEvent::AdapterDisconnected>(value)) {
        TV_INFO(kAdapterClientTarget, "Received 'disconnected' event from the runtime");
        // Only event_type is filled in this record, so every other text reaches the host empty.
        // Returning false ends the loop.
        HostEvent record;
        record.event_type = "AdapterDisconnected";
        deliver_without_reply(context, record);
        return false;
    } else if (auto* connected = std::get_if<AdapterEvent::ProviderClientConnected>(&value)) {
        TV_INFO(kAdapterClientTarget, "Rececived ProviderClientConnected event {}", connected->client.debug());
        HostEvent record;
        record.event_type = "ProviderClientConnected";
        record.sender = std::move(connected->client);
        record.channel_name = std::move(connected->channel_name);
        deliver_without_reply(context, record);
    } else if (auto* left = std::get_if<AdapterEvent::ProviderClientDisconnected>(&value)) {
        TV_INFO(kAdapterClientTarget, "Rececived ProviderClientDisconnected event {}", left->client.debug());
        HostEvent record;
        record.event_type = "ProviderClientDisconnected";
        record.sender = std::move(left->client);
        record.channel_name = std::move(left->channel_name);
        deliver_without_reply(context, record);
    } else if (auto* closed = std::get_if<AdapterEvent::ChannelDisconnected>(&value)) {
        TV_INFO(kAdapterClientTarget, "Rececived ChannelDisconnected event {}", closed->channel_name);
        // The provider's identity is not passed on.
        HostEvent record;
        record.event_type = "ChannelDisconnected";
        record.channel_name = std::move(closed->channel_name);
        deliver_without_reply(context, record);
    } else if (auto* opened = std::get_if<AdapterEvent::ChannelConnected>(&value)) {
        // ChannelConnected is not delivered to the host. It is handled inside the adapter, under
        // the lock, on this thread.
        auto guard = lock_adapter(*context.adapter);
        context.runtime_handle->block_on(
            handle_channel_connected(context.adapter->adapter.channels, std::move(opened->channel_name)));
    } else if (auto* message = std::get_if<AdapterEvent::ChannelMessage>(&value)) {
        deliver_with_reply(context, std::move(*message));
    } else if (auto* provider_message = std::get_if<AdapterEvent::ChannelProviderMessage>(&value)) {
        deliver_with_reply(context, std::move(*provider_message));
    } else {
        // None and the internal events, which the mapping never passes on.
        TV_INFO(kAdapterClientTarget, "Unknown Tarvelo Adapter Event {}", event.debug());
    }
    // True keeps the client loop running.
    return true;
}

namespace {

// Out of memory, most likely. Logged; the thread goes on delivering.
void report_failed(const char* what, const std::exception& e) {
    TV_ERROR(kAdapterClientTarget, "Adapter client {} failed: {}", what, e.what());
}

}  // namespace

void adapter_client_loop(AdapterClientContext& context) {
    for (;;) {
        try {
            std::vector<AdapterEvent> events;
            try {
                // The guard ends with this block, before the events are handled, because handlers
                // take the lock again themselves.
                auto guard = lock_adapter(*context.adapter);
                auto& adapter = context.adapter->adapter;
                // A pass that finds nothing queued costs no trip through the
                // executor.
                if (adapter.event_receiver.has_items())
                    events = context.runtime_handle->block_on(process_channel_events(adapter));
            } catch (const async::ExecutorStopped&) {
                // Rethrown, so that the outer handler ends the thread instead of logging the error
                // and going on.
                throw;
            } catch (const std::exception& e) {
                // A failed pass leaves `events` empty; the loop sleeps and tries again.
                report_failed("pass", e);
            }
            // One event at a time: a failure must not lose the rest of the
            // pass, AdapterDisconnected above all, which ends the thread.
            for (auto& event : events) {
                try {
                    // Returning after AdapterDisconnected has been delivered ends the thread; any
                    // events after it in the pass are dropped.
                    if (!handle_adapter_event(context, std::move(event))) return;
                } catch (const async::ExecutorStopped&) {
                    throw;
                } catch (const std::exception& e) {
                    report_failed("event", e);
                }
            }
        } catch (const async::ExecutorStopped&) {
            // The connection's executor is gone: nothing can arrive any more.
            TV_ERROR(kAdapterClientTarget, "Adapter client stopped: the runtime has been shut down");
            return;
        }
        // The loop pauses one millisecond after every pass, whether or not it found events.
        platform::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace tarvelo
