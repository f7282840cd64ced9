/*
 * Checks AdapterEvent, a variant whose index 0 is None and whose other alternatives carry
 * EndpointIds, channel names and JSON payloads. debug() lists each alternative's fields in
 * declared order, nesting EndpointId's and the JSON values' own debug forms and quoting texts. A
 * move keeps the whole event, and is<> and get_if<> select an alternative by type, with get_if
 * returning null for any other.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "connection/events.h"

namespace {

using nlohmann::json;
using tarvelo::AdapterEvent;
using tarvelo::EndpointId;

// Two identities on the same channel that differ in uuid, name and endpoint id, so sender, client
// and provider can be told apart.
const EndpointId kClient{"u-c", "client", "chan", "chan-id", "ep-c"};
const EndpointId kProvider{"u-p", "provider", "chan", "chan-id", "ep-p"};

// The identities' debug texts, as the events show them.
const std::string kClientDebug =
    R"(EndpointId { uuid: "u-c", name: "client", channel_name: "chan", channel_id: "chan-id", endpoint_id: "ep-c" })";
// The same debug layout as the client's, with the provider's values.
const std::string kProviderDebug =
    R"(EndpointId { uuid: "u-p", name: "provider", channel_name: "chan", channel_id: "chan-id", endpoint_id: "ep-p" })";

// index is the variant position the event must report.
struct EventCase {
    AdapterEvent event;
    std::size_t index;
    std::string debug;
};

TEST(AdapterEvent, DebugTextsListFieldsInDeclaredOrder) {
    // The keys are given with b first; the expected debug lists a first because the parsed object
    // keeps its keys sorted.
    const json payload = json::parse(R"({"b": [1, true], "a": "x"})");
    const json ack = json::parse(R"({"ackKey": "k-1"})");
    // JSON values show as typed wrappers, such as String, Number and Bool, inside Object and
    // Array.
    const std::string payload_debug = R"(Object {"a": String("x"), "b": Array [Number(1), Bool(true)]})";
    const std::string ack_debug = R"(Object {"ackKey": String("k-1")})";

    // The first row shows that a default-constructed event is None at index 0.
    const EventCase cases[] = {
        {AdapterEvent{}, 0, "None"},
        {AdapterEvent::AdapterConnected{}, 1, "AdapterConnected"},
        {AdapterEvent::AdapterDisconnected{}, 2, "AdapterDisconnected"},
        {AdapterEvent::InternalChannelMessage{kClient, "chan", "chan-id", "topic", payload, nullptr}, 3,
         "InternalChannelMessage { sender: " + kClientDebug +
             R"(, channel_name: "chan", channel_id: "chan-id", action: "topic", payload: )" + payload_debug +
             ", correlation: Null }"},
        {AdapterEvent::ChannelMessage{kClient, "chan", "topic", payload, ack}, 4,
         "ChannelMessage { sender: " + kClientDebug + R"(, channel_name: "chan", action: "topic", payload: )" +
             payload_debug + ", correlation: " + ack_debug + " }"},
        {AdapterEvent::ChannelProviderMessage{kClient, "chan", "topic", 2.5, ack}, 5,
         "ChannelProviderMessage { sender: " + kClientDebug +
             R"(, channel_name: "chan", action: "topic", payload: Number(2.5), correlation: )" + ack_debug + " }"},
        {AdapterEvent::InternalProviderClientConnected{"chan", kClient, kProvider, nullptr}, 6,
         R"(InternalProviderClientConnected { channel_name: "chan", client: )" + kClientDebug +
             ", provider: " + kProviderDebug + ", correlation: Null }"},
        {AdapterEvent::ProviderClientConnected{"chan", kClient}, 7,
         R"(ProviderClientConnected { channel_name: "chan", client: )" + kClientDebug + " }"},
        {AdapterEvent::ProviderClientDisconnected{"chan", kClient}, 8,
         R"(ProviderClientDisconnected { channel_name: "chan", client: )" + kClientDebug + " }"},
        {AdapterEvent::ChannelConnected{"chan", kProvider}, 9,
         R"(ChannelConnected { channel_name: "chan", provider: )" + kProviderDebug + " }"},
        {AdapterEvent::ChannelDisconnected{"chan", kProvider}, 10,
         R"(ChannelDisconnected { channel_name: "chan", provider: )" + kProviderDebug + " }"},
        // Texts take their quoted form.
        {AdapterEvent::ChannelConnected{"say \"hi\"\n", EndpointId{}}, 9,
         R"(ChannelConnected { channel_name: "say \"hi\"\n", provider: EndpointId { uuid: "", name: "", )"
         R"(channel_name: "", channel_id: "", endpoint_id: "" } })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.event.index(), c.index);
        EXPECT_EQ(c.event.debug(), c.debug);
        // Every debug text must start with name(), the alternative's own name.
        EXPECT_EQ(c.event.debug().rfind(c.event.name(), 0), 0u);
    }
}

TEST(AdapterEvent, MovesCarryTheWholeEvent) {
    AdapterEvent event = AdapterEvent::ChannelMessage{kClient, "chan", "topic", json::parse(R"([1, {"k": null}])"),
                                                      json::parse(R"({"ackKey": "k"})")};
    const std::string before = event.debug();
    AdapterEvent moved = std::move(event);
    EXPECT_EQ(moved.debug(), before);
    // get_if points into the moved-to event, so its fields are read back from there.
    const auto* message = moved.get_if<AdapterEvent::ChannelMessage>();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->sender, kClient);
    EXPECT_EQ(message->payload, json::parse(R"([1, {"k": null}])"));
    EXPECT_TRUE(moved.is<AdapterEvent::ChannelMessage>());
    EXPECT_FALSE(moved.is<AdapterEvent::ChannelProviderMessage>());
    EXPECT_EQ(moved.get_if<AdapterEvent::ChannelProviderMessage>(), nullptr);
}

}  // namespace
