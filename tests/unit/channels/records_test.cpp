// Channel records, the registry's key rule, and the payloads and results of
// the channel and desktop operations, without a runtime.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/desktop.h"
#include "async/unbounded_queue.h"
#include "channels/registry.h"
#include "codec/json.h"
#include "support/log_capture.h"
#include "support/log_test_support.h"

namespace tarvelo {
namespace {

using json = nlohmann::json;

// Builds an identity whose fields are the tag behind fixed prefixes, in the order uuid, name,
// channel name, channel id and endpoint id; for example ep("a") has endpoint id "ep-a" and channel
// id "ch" unless one is given.
EndpointId ep(const std::string& tag, const std::string& channel_id = "ch") {
    return EndpointId{"uuid-" + tag, "name-" + tag, "chan-" + tag, channel_id, "ep-" + tag};
}

// Keeps the stored order, so a test can check both the order of connections and that duplicates
// survive.
std::vector<std::string> endpoint_ids(const ChannelClient& record) {
    std::vector<std::string> out;
    for (const auto& c : record.connections) out.push_back(c.endpoint_id);
    return out;
}

// Keeps only the lines that hold the target followed by ": ", and returns the text after the last
// ": " in each; a message that itself holds ": " would be cut to its last part.
std::vector<std::string> lines_of(const std::vector<std::string>& lines, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.find(target + ": ") != std::string::npos) out.push_back(line.substr(line.rfind(": ") + 2));
    return out;
}

// A record made from a name alone has default identities, no connections and is not a provider.
TEST(ChannelClientRecord, StartsEmptyAndNotAProvider) {
    const ChannelClient record("orders");
    EXPECT_EQ(record.channel_name, "orders");
    EXPECT_EQ(record.client_identity, EndpointId{});
    EXPECT_EQ(record.provider_identity, EndpointId{});
    EXPECT_TRUE(record.connections.empty());
    EXPECT_FALSE(record.is_provider);
}

// add_connection appends without checking for duplicates, so five adds give five entries with
// "ep-a" three times.
TEST(ChannelClientRecord, ConnectionsKeepDuplicatesAndLeaveByEndpointId) {
    log::test::TempDir dir;
    // Captures log lines at debug level into a temporary directory, so the connection-count lines
    // written below can be read back.
    log::testing::Capture capture(dir.str(), std::string("debug"));
    // An empty error means the capture is in place before any record logs.
    ASSERT_EQ(capture.error(), "");

    ChannelClient record("orders");
    record.add_connection(ep("a"));
    record.add_connection(ep("b"));
    record.add_connection(ep("a"));
    record.add_connection(ep("c"));
    record.add_connection(ep("a"));
    EXPECT_EQ(endpoint_ids(record), (std::vector<std::string>{"ep-a", "ep-b", "ep-a", "ep-c", "ep-a"}));

    EXPECT_FALSE(record.remove_connection("ep-x"));
    // Matching is byte for byte, so a different letter case never removes anything.
    EXPECT_FALSE(record.remove_connection("EP-A")) << "compared byte for byte";
    // One call removes every connection with the matching id, here all three "ep-a" entries, and
    // still returns true only once.
    EXPECT_TRUE(record.remove_connection("ep-a"));
    EXPECT_EQ(endpoint_ids(record), (std::vector<std::string>{"ep-b", "ep-c"}));

    // One line per change, none for a removal that matched nothing.
    EXPECT_EQ(lines_of(capture.file_lines(), kChannelClientTarget),
              (std::vector<std::string>{"orders connection count 1", "orders connection count 2",
                                        "orders connection count 3", "orders connection count 4",
                                        "orders connection count 5", "orders connection count 2"}));
}

// Builds a ChannelRegistry over fresh shared connection state and pending acks, handing the acks
// the sending half of an unbounded AdapterEvent queue.
class Registry : public ::testing::Test {
protected:
    Registry()
        : queue_(async::UnboundedQueue<AdapterEvent>::create()),
          registry_(std::make_shared<Locked<ConnectionState>>(),
                    std::make_shared<Locked<PendingAcks>>(std::move(queue_.first))) {}

    // provider_identity is always ep(name, channel_id), and a non-provider gets the same value as
    // its client identity, so both kinds carry the channel id under test.
    static ChannelClient record(const std::string& name, const std::string& channel_id, bool provider) {
        ChannelClient r(name);
        r.provider_identity = ep(name, channel_id);
        if (!provider) r.client_identity = r.provider_identity;
        r.is_provider = provider;
        return r;
    }

    // Declared before registry_, so it is built first; the constructor moves its sender into
    // registry_, leaving the receiver here.
    std::pair<async::QueueSender<AdapterEvent>, async::QueueReceiver<AdapterEvent>> queue_;
    ChannelRegistry registry_;
};

// Five inserts fall on three keys, "ch-1", "ch-2" and the empty id, and for each key the record
// inserted last is the one kept.
TEST_F(Registry, OneRecordPerChannelIdTheLastOneInserted) {
    auto provider = record("orders", "ch-1", true);
    provider.add_connection(ep("x"));
    registry_.insert_client(provider);
    registry_.insert_client(record("other", "ch-2", false));
    // A client of a provider with the same channel id replaces the provider,
    // its connections with it.
    registry_.insert_client(record("orders-client", "ch-1", false));
    // Identities without a channel id share the empty key.
    registry_.insert_client(record("first", "", false));
    registry_.insert_client(record("second", "", true));

    // Three records: one for each of "ch-1", "ch-2" and the empty key.
    ASSERT_EQ(registry_.clients.size(), 3u);
    const ChannelClient* one = registry_.find_client("ch-1");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->channel_name, "orders-client");
    EXPECT_FALSE(one->is_provider);
    // The replacing client had no connections, so the provider's "ep-x" connection went with it.
    EXPECT_TRUE(one->connections.empty());
    ASSERT_NE(registry_.find_client(""), nullptr);
    EXPECT_EQ(registry_.find_client("")->channel_name, "second");
    // Lookup is exact: another letter case or a trailing space finds nothing.
    EXPECT_EQ(registry_.find_client("CH-1"), nullptr);
    EXPECT_EQ(registry_.find_client("ch-1 "), nullptr);
    // Inserting clients never adds pending connectors.
    EXPECT_TRUE(registry_.pending_connectors->state.empty());
}

// The target's five fields sit beside "action" and "payload", while the provider is nested under
// "providerIdentity"; keys come out sorted by compact_json.
TEST(ChannelPayloads, SendChannelMessageCarriesTheTargetAtTheTopLevel) {
    const EndpointId target{"tu", "tn", "tc", "tid", "tep"};
    const EndpointId provider{"pu", "pn", "pc", "pid", "pep"};
    EXPECT_EQ(
        compact_json(channel_message_payload(target, provider, "topic", json{{"k", json::array({1, nullptr})}})),
        R"({"action":"topic","channelId":"tid","channelName":"tc","endpointId":"tep","name":"tn","payload":{"k":[1,null]},)"
        R"("providerIdentity":{"channelId":"pid","channelName":"pc","endpointId":"pep","name":"pn","uuid":"pu"},"uuid":"tu"})");
    // Default identities give empty strings, and a default json payload is written as null.
    EXPECT_EQ(compact_json(channel_message_payload(EndpointId{}, EndpointId{}, "", json())),
              R"({"action":"","channelId":"","channelName":"","endpointId":"","name":"","payload":null,)"
              R"("providerIdentity":{"channelId":"","channelName":"","endpointId":"","name":"","uuid":""},"uuid":""})");
}

TEST(ChannelPayloads, ConnectToChannelOffersTheClassicProtocol) {
    // Only one protocol is offered, "classic" at version 1, with maxProtocols 1.
    EXPECT_EQ(compact_json(connect_to_channel_payload("orders")),
              R"({"channelName":"orders","offer":{"maxProtocols":1,"supportedProtocols":[{"type":"classic","version":1}]}})");
}

TEST(ChannelPayloads, LaunchManifestWithAndWithoutLauncherOptions) {
    // With no launcher options, "kzlOptions" is null rather than absent.
    EXPECT_EQ(compact_json(launch_manifest_payload("https://example.com/app.json", std::nullopt)),
              R"({"kzlOptions":null,"manifestUrl":"https://example.com/app.json"})");
    KzlOptions options;
    options.no_ui = true;
    options.do_not_launch = true;
    options.install_directory = "C:\\Kzl";
    // Set only to show that cache_key is not part of the written options.
    options.cache_key.product_name = "never written";
    EXPECT_EQ(compact_json(launch_manifest_payload("", options)),
              R"({"kzlOptions":{"disableAutoUpdates":false,"doNotLaunch":true,"installDirectory":"C:\\Kzl","noUi":true,"workingDirectory":""},"manifestUrl":""})");
}

// With is_null set the text is ignored and null is sent; otherwise text that parses as exactly one
// JSON value is sent re-written compact with sorted keys. Anything else, such as empty, incomplete
// or two values in a row, is sent as a JSON string of the raw text.
TEST(ChannelPayloads, DispatchedTextIsJsonOrElseAString) {
    struct Case {
        std::string payload_json;
        bool is_null;
        std::string sent;
    };
    for (const auto& c : std::vector<Case>{
             {"[1, 2]", false, "[1,2]"},
             {" {\"b\": 1, \"a\": 2}\n", false, R"({"a":2,"b":1})"},
             {"42", false, "42"},
             {"\"quoted\"", false, R"("quoted")"},
             {"abc", false, R"("abc")"},
             {"", false, R"("")"},
             {"{", false, R"("{")"},
             {"[1] [2]", false, R"("[1] [2]")"},
             {"[1, 2]", true, "null"},
             {"not json", true, "null"},
         }) {
        EXPECT_EQ(compact_json(dispatch_payload(c.payload_json, c.is_null)), c.sent)
            << c.payload_json << " is_null " << c.is_null;
    }
}

// A success whose "data" is an object holding "result" yields that result; every other success
// shape yields null. A failure becomes a DispatchError whose debug text wraps the compact JSON of
// the failure value in quotes.
TEST(ChannelPayloads, DispatchResultIsTheDataResultOrNull) {
    struct Case {
        AckOutcome outcome;
        std::string result;  // compact JSON, or the error's debug text
    };
    for (const auto& c : std::vector<Case>{
             {AckOutcome::success(json{{"success", true}, {"data", {{"result", 5}}}}), "5"},
             {AckOutcome::success(json{{"success", true}, {"data", {{"result", {{"b", 1}, {"a", "x"}}}}}}),
              R"({"a":"x","b":1})"},
             {AckOutcome::success(json{{"success", true}, {"data", {{"other", 1}}}}), "null"},
             {AckOutcome::success(json{{"success", true}}), "null"},
             {AckOutcome::success(json{{"success", true}, {"data", json::array({1})}}), "null"},
             {AckOutcome::success(json{{"success", true}, {"data", "result"}}), "null"},
             {AckOutcome::failure("internal-nack"), R"(error DispatchError("\"internal-nack\""))"},
             {AckOutcome::failure(json{{"code", 3}}), R"(error DispatchError("{\"code\":3}"))"},
             {AckOutcome::failure(json()), R"(error DispatchError("null"))"},
         }) {
        auto result = dispatch_result(c.outcome);
        // The result holds either a value or an error, so both are folded into one string to
        // compare.
        const std::string text = result ? compact_json(*result) : "error " + result.error().debug();
        EXPECT_EQ(text, c.result) << compact_json(c.outcome.value());
    }
}

}  // namespace
}  // namespace tarvelo
