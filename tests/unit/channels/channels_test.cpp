// Providers, dispatch, connecting to a provider, incoming channel events and
// replies, against the stand-in runtime.
#include "channels/registry.h"

#include <atomic>
#include <string>
#include <vector>

#include "support/async_test_util.h"
#include "support/channel_fixture.h"

namespace tarvelo::channel_test {
namespace {

// The offer that each connect-to-channel request carries. Expected frames are compared as text, so
// its key order and spacing must match what the adapter writes.
const std::string kOffer = R"({"maxProtocols":1,"supportedProtocols":[{"type":"classic","version":1}]})";

// Builds the exact text of a connect-to-channel request. In these tests the first request the
// adapter writes carries id 5, so connect_frame(5, "orders") is the first connect and
// connect_frame(6, "orders") the second.
std::string connect_frame(std::int64_t id, const std::string& name) {
    return envelope("connect-to-channel", id, R"({"channelName":")" + name + R"(","offer":)" + kOffer + "}");
}

// As the expected frames below show, identity("prov", ...) yields uuid "uuid-prov", name
// "name-prov" and endpointId "ep-prov". Its channel id "ch-1" is the key that the records made
// from it are stored under.
const EndpointId kProvider = identity("prov", "orders", "ch-1");

using Channels = ConnectedAdapter;

// ---- providers ----------------------------------------------------------------------

TEST_F(Channels, CreateProviderStoresTheProviderUnderItsChannelId) {
    // Captures log lines at debug level and above into a file under dir_, read back with
    // file_lines(). A non-empty error() means nothing would be captured, so the test stops there.
    log::testing::Capture capture(dir_.str(), std::string("debug"));
    ASSERT_EQ(capture.error(), "");
    acknowledge("create-channel", json{{"success", true}, {"data", kProvider.to_json()}});

    auto created = run(adapter_->create_provider("orders"));
    ASSERT_TRUE(created.ok()) << created.error().debug();
    EXPECT_EQ(*created, "ch-1");

    // The create goes out first (id 5) and the client-disconnected subscription right after it (id
    // 6).
    EXPECT_EQ(sent(2), (std::vector<std::string>{
                           envelope("create-channel", 5, R"({"channelName":"orders"})"),
                           envelope("subscribe-to-desktop-event", 6, R"({"topic":"channel","type":"client-disconnected"})"),
                       }));
    // A provider record keeps its own identity as provider_identity and an empty client identity.
    const ChannelClient* record = adapter_->channels.find_client("ch-1");
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->is_provider);
    EXPECT_EQ(record->channel_name, "orders");
    EXPECT_EQ(record->provider_identity, kProvider);
    EXPECT_EQ(record->client_identity, EndpointId{});
    EXPECT_TRUE(has_line(capture.file_lines(), "DEBUG", kChannelsLogTarget,
                         "Provider orders created with endpoint id " + kProvider.debug()));

    // Every provider asks for its own subscription.
    acknowledge("create-channel", json{{"success", true}});
    auto second = run(adapter_->create_provider("more"));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, "") << "no data: the empty channel id";
    // Frames so far: create 5, subscribe 6, create 7, subscribe 8. Index 3 is the second
    // provider's own subscription.
    EXPECT_EQ(sent(4).at(3), envelope("subscribe-to-desktop-event", 8, R"({"topic":"channel","type":"client-disconnected"})"));
    // The record is keyed by the empty channel id, which is a valid key like any other.
    ASSERT_NE(adapter_->channels.find_client(""), nullptr);
    EXPECT_EQ(adapter_->channels.find_client("")->channel_name, "more");
}

// A failed create without data maps to a connection error, not a dispatch error. The subscription
// is still written, and no record is kept.
TEST_F(Channels, RefusedChannelIsAConnectionErrorAfterTheSubscription) {
    acknowledge("create-channel", json{{"success", false}, {"reason", "refused"}});
    auto created = run(adapter_->create_provider("orders"));
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().debug(), AdapterError::connection().debug());
    EXPECT_EQ(sent(2).at(1), envelope("subscribe-to-desktop-event", 6, R"({"topic":"channel","type":"client-disconnected"})"));
    EXPECT_TRUE(adapter_->channels.clients.empty());
}

// The subscription goes out whatever the create's outcome, and its own
// failure is the one reported.
TEST_F(Channels, AFailedSubscriptionWinsOverAFailedCreate) {
    // The adapter's end of the socket closes as the create request arrives:
    // the create is never answered and the subscription cannot be written.
    const std::shared_ptr<WebSocketClient> sink = adapter_->connection->state.sink;
    // The handler below closes this socket end, so it must exist before the request is sent.
    ASSERT_NE(sink, nullptr);
    // Returning nullopt from a respond handler sends no answer. Closing the socket here leaves the
    // create pending and makes the next write fail.
    respond("create-channel", [sink](const json&) -> std::optional<json> {
        sink->close_socket();
        return std::nullopt;
    });
    auto created = run(adapter_->create_provider("orders"));
    ASSERT_FALSE(created.ok());
    // The write failure of the subscription is what create_provider reports.
    EXPECT_EQ(created.error().debug(), AdapterError::dispatch_error("failed sending on websocket").debug());
    EXPECT_TRUE(adapter_->channels.clients.empty());
}

// ---- dispatch -------------------------------------------------------------------------

TEST_F(Channels, DispatchSendsToTheClientIdentityAndReturnsTheReceiver) {
    // A client record under "ch-2". Dispatch addresses its client identity.
    const EndpointId client = identity("cli", "orders", "ch-2");
    add_record("orders", client, false);
    // The destination keys come from the client identity. The expected frame also carries the same
    // cli identity under providerIdentity, and the frame's keys appear in sorted order.
    const std::string identity_keys =
        R"("channelId":"ch-2","channelName":"orders","endpointId":"ep-cli","name":"name-cli",)";
    const std::string provider_identity =
        R"("providerIdentity":{"channelId":"ch-2","channelName":"orders","endpointId":"ep-cli","name":"name-cli","uuid":"uuid-cli"},"uuid":"uuid-cli"})";

    // payload_json is raw text; is_null makes the payload null whatever the text holds.
    struct Case {
        std::string payload_json;
        bool is_null;
        std::string payload;
    };
    // Valid JSON is re-serialised compactly ("[1, 2]" becomes [1,2]). Text that is not JSON, the
    // empty text included, is sent as a JSON string. is_null wins over a valid object.
    const std::vector<Case> cases = {
        {"[1, 2]", false, "[1,2]"},
        {"abc", false, R"("abc")"},
        {"", false, R"("")"},
        {"{\"x\":1}", true, "null"},
    };
    // Each dispatch takes the next request id, starting at 5.
    std::int64_t id = 5;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        auto receiver = run(adapter_->client_dispatch("ch-2", c.payload_json, "topic", c.is_null));
        ASSERT_TRUE(receiver.ok()) << receiver.error().debug();
        expected.push_back(envelope("send-channel-message", id++,
                                    R"({"action":"topic",)" + identity_keys + R"("payload":)" + c.payload + "," +
                                        provider_identity));
    }
    EXPECT_EQ(sent(cases.size()), expected);
}

// A provider record has an empty client identity, so every destination field of the frame is an
// empty string. providerIdentity is still the provider's.
TEST_F(Channels, DispatchOverAProviderTargetsItsEmptyClientIdentity) {
    add_record("orders", kProvider, true);
    auto receiver = run(adapter_->client_dispatch("ch-1", "1", "t", false));
    ASSERT_TRUE(receiver.ok());
    EXPECT_EQ(sent(1), std::vector<std::string>{envelope(
                           "send-channel-message", 5,
                           R"({"action":"t","channelId":"","channelName":"","endpointId":"","name":"","payload":1,)"
                           R"("providerIdentity":{"channelId":"ch-1","channelName":"orders","endpointId":"ep-prov","name":"name-prov","uuid":"uuid-prov"},"uuid":""})")});
}

// Maps acknowledgements to results. data.result is the result; data without result, or no data at
// all, gives null. A failure becomes a DispatchError holding the reason as JSON text, quotes
// included.
TEST_F(Channels, AcknowledgementsBecomeDispatchResults) {
    add_record("orders", identity("cli", "orders", "ch-2"), false);
    struct Case {
        json ack;
        std::string result;
    };
    for (const auto& c : std::vector<Case>{
             {json{{"success", true}, {"data", {{"result", 5}}}}, "5"},
             {json{{"success", true}, {"data", json::object()}}, "null"},
             {json{{"success", true}}, "null"},
             {json{{"success", false}, {"reason", "internal-nack"}}, R"(DispatchError("\"internal-nack\""))"},
         }) {
        // Primed before each dispatch, because each dispatch is a new request with its own id.
        acknowledge("send-channel-message", c.ack);
        auto receiver = run(adapter_->client_dispatch("ch-2", "{}", "t", false));
        ASSERT_TRUE(receiver.ok());
        // recv() waits for the acknowledgement of the request the receiver belongs to.
        auto outcome = run(receiver->recv());
        ASSERT_TRUE(outcome.ok());
        auto result = dispatch_result(std::move(*outcome));
        EXPECT_EQ(result ? compact_json(*result) : result.error().debug(), c.result) << c.ack.dump();
    }
}

// Channel ids match exactly: "ch-1 " with a trailing space and "CH-1" both miss the record under
// "ch-1".
TEST_F(Channels, UnknownIdsAreChannelNotFoundAndSendNothing) {
    log::testing::Capture capture(dir_.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");
    add_record("orders", kProvider, true);

    // client_dispatch fails before writing anything.
    auto dispatched = run(adapter_->client_dispatch("ch-1 ", "{}", "t", false));
    ASSERT_FALSE(dispatched.ok());
    EXPECT_EQ(dispatched.error().debug(), AdapterError::channel_not_found().debug());
    auto to_endpoint = run(adapter_->client_dispatch_to_endpoint(identity("x", "orders", "ch-1"), "CH-1", "t", json(1)));
    ASSERT_FALSE(to_endpoint.ok());
    EXPECT_EQ(to_endpoint.error().debug(), AdapterError::channel_not_found().debug());

    // Called without a count, sent() yields only marker() when the adapter wrote nothing else,
    // which confirms that neither failed dispatch reached the socket.
    EXPECT_EQ(sent(), std::vector<std::string>{marker()});
    const auto lines = capture.file_lines();
    // The id is logged in quotes, so the trailing space is visible.
    EXPECT_TRUE(has_line(lines, "INFO", kChannelsLogTarget, "Dispatching JSON to client ID: 'ch-1 '"));
    // Exactly one line under the channels target: client_dispatch_to_endpoint logs nothing.
    EXPECT_EQ(count_lines(lines, kChannelsLogTarget), 1u) << "dispatch to an endpoint logs nothing";
}

// The EndpointId fields are, in order, uuid, name, channel name, channel id and endpoint id. The
// frame maps "du" to uuid, "dn" to name, and "dep" to endpointId. The payload is passed as JSON,
// not as text.
TEST_F(Channels, DispatchToAnEndpointGoesFromTheProviderToTheDestination) {
    add_record("orders", kProvider, true);
    const EndpointId destination{"du", "dn", "orders", "ch-1", "dep"};
    auto receiver = run(adapter_->client_dispatch_to_endpoint(destination, "ch-1", "topic", json{{"q", true}}));
    ASSERT_TRUE(receiver.ok());
    EXPECT_EQ(sent(1), std::vector<std::string>{envelope(
                           "send-channel-message", 5,
                           R"({"action":"topic","channelId":"ch-1","channelName":"orders","endpointId":"dep","name":"dn","payload":{"q":true},)"
                           R"("providerIdentity":{"channelId":"ch-1","channelName":"orders","endpointId":"ep-prov","name":"name-prov","uuid":"uuid-prov"},"uuid":"du"})")});
}

// ---- connecting to a provider -------------------------------------------------------

class ConnectToProvider : public ConnectedAdapter {
protected:
    // The n-th connect-to-channel (from 1) is answered with answers_[n-1],
    // later ones with the last.
    void answer_connects(std::vector<json> answers) {
        // Each call takes the index min(connects_++, size-1). With {nack, opened}, the first
        // connect gets the nack, the second the opened ack, and a third the opened ack again.
        respond("connect-to-channel", [this, answers](const json& frame) -> std::optional<json> {
            const std::size_t n = std::min(connects_++, answers.size() - 1);
            return ack(frame, answers[n]);
        });
    }
    // By default the reason is "internal-nack". The tests below read it as "no such provider"
    // (channel_not_found), while any other reason comes back as a DispatchError.
    static json nack(const std::string& reason = "internal-nack") {
        return json{{"success", false}, {"reason", reason}};
    }
    // A successful acknowledgement whose data is the provider identity. The connector's client
    // takes it as both its client and its provider identity.
    static json opened(const EndpointId& id) { return json{{"success", true}, {"data", id.to_json()}}; }

    // Incremented by the respond handlers, and read and reset by the test bodies.
    std::atomic<std::size_t> connects_{0};
};

// keep stores the registered connector in the fixture and returns a reference to it, which stays
// valid for the whole test.
TEST_F(ConnectToProvider, WithoutWaitingAnAbsentProviderIsChannelNotFound) {
    answer_connects({nack()});
    auto& connector = keep(run(adapter_->register_connector("orders")));
    auto connected = run(connector.connect(false));
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().debug(), AdapterError::channel_not_found().debug());
    EXPECT_EQ(sent(1), std::vector<std::string>{connect_frame(5, "orders")});
    // Still pending: when the provider opens it is connected once more, and
    // that client is dropped.
    EXPECT_TRUE(is_pending("orders"));

    // When the provider opens, the still-pending connector connects again with id 6 and stops
    // pending. No one waits for that client, so it is not stored.
    answer_connects({opened(kProvider)});
    run(handle_channel_connected(adapter_->channels, "orders"));
    EXPECT_EQ(sent(2).at(1), connect_frame(6, "orders"));
    EXPECT_FALSE(is_pending("orders"));
    EXPECT_TRUE(adapter_->channels.clients.empty());
}

// Both with and without waiting, an open provider answers the first connect at once.
TEST_F(ConnectToProvider, AnOpenProviderGivesAClientWithItsIdentityTwice) {
    log::testing::Capture capture(dir_.str(), std::string("debug"));
    ASSERT_EQ(capture.error(), "");
    answer_connects({opened(kProvider)});
    for (const bool wait : {false, true}) {
        auto& connector = keep(run(adapter_->register_connector("orders")));
        auto connected = run(connector.connect(wait));
        ASSERT_TRUE(connected.ok()) << connected.error().debug();
        EXPECT_EQ(connected->channel_name, "orders");
        EXPECT_EQ(connected->client_identity, kProvider);
        EXPECT_EQ(connected->provider_identity, kProvider);
        EXPECT_FALSE(connected->is_provider);
        // Both connected clients carry channel id "ch-1", so the second insert replaces the first
        // record.
        adapter_->channels.insert_client(std::move(*connected));
    }
    // Two connects to one provider leave one record.
    EXPECT_EQ(adapter_->channels.clients.size(), 1u);
    EXPECT_EQ(sent(2), (std::vector<std::string>{connect_frame(5, "orders"), connect_frame(6, "orders")}));
    EXPECT_TRUE(has_line(capture.file_lines(), "DEBUG", kChannelConnectorTarget,
                         "Client " + kProvider.debug() + " connected to provider with endpoint id " + kProvider.debug()));
    // The first connect succeeded, so no wait message is logged.
    EXPECT_FALSE(has_line(capture.file_lines(), "INFO", kChannelConnectorTarget, "Waiting for channel provider to open..."));
}

// The provider is stored under "ch-1" first. The client record with the same channel id then takes
// its place.
TEST_F(ConnectToProvider, AClientRecordReplacesTheProviderOfTheSameChannelId) {
    acknowledge("create-channel", json{{"success", true}, {"data", kProvider.to_json()}});
    ASSERT_TRUE(run(adapter_->create_provider("orders")).ok());
    answer_connects({opened(kProvider)});
    auto& connector = keep(run(adapter_->register_connector("orders")));
    auto connected = run(connector.connect(false));
    ASSERT_TRUE(connected.ok());
    adapter_->channels.insert_client(std::move(*connected));
    ASSERT_EQ(adapter_->channels.clients.size(), 1u);
    EXPECT_FALSE(adapter_->channels.find_client("ch-1")->is_provider);
}

// A success without data gives an empty client identity, and so the empty key.
TEST_F(ConnectToProvider, SuccessWithoutDataIsStoredUnderTheEmptyId) {
    answer_connects({json{{"success", true}}});
    auto& connector = keep(run(adapter_->register_connector("orders")));
    auto connected = run(connector.connect(false));
    ASSERT_TRUE(connected.ok());
    EXPECT_EQ(connected->client_identity, EndpointId{});
    adapter_->channels.insert_client(std::move(*connected));
    EXPECT_NE(adapter_->channels.find_client(""), nullptr);
}

// Only internal-nack makes the connector wait. "busy" fails at once, with a single frame sent,
// even when waiting was asked for.
TEST_F(ConnectToProvider, OtherFailuresAreReturnedAsTheyAreAlsoWhenWaiting) {
    answer_connects({nack("busy")});
    auto& connector = keep(run(adapter_->register_connector("orders")));
    auto connected = run(connector.connect(true));
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().debug(), R"(DispatchError("\"busy\""))");
    EXPECT_EQ(sent(1).size(), 1u);
}

// The first connect is nacked as absent, so connect(true) waits. spawn runs it concurrently, and
// eventually() polls until the ack slot has a waiter, so the opening below cannot come before the
// wait.
TEST_F(ConnectToProvider, WaitingEndsWhenTheProviderOpens) {
    log::testing::Capture capture(dir_.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");
    answer_connects({nack(), opened(kProvider)});
    auto& connector = keep(run(adapter_->register_connector("orders")));
    auto waiting = spawn(connector.connect(true));
    ASSERT_TRUE(async_test::eventually([&] { return connector.ack.state()->has_waiter(); }));

    // As the client thread does for a ChannelConnected event.
    run(handle_channel_connected(adapter_->channels, "orders"));
    // The second connect (id 6), answered with the opened ack, completes the waiting call.
    auto connected = get(waiting);
    ASSERT_TRUE(connected.ok()) << connected.error().debug();
    EXPECT_EQ(connected->provider_identity, kProvider);
    EXPECT_EQ(sent(2), (std::vector<std::string>{connect_frame(5, "orders"), connect_frame(6, "orders")}));
    EXPECT_FALSE(is_pending("orders"));

    const auto lines = capture.file_lines();
    EXPECT_TRUE(has_line(lines, "INFO", kChannelConnectorTarget, "Waiting for channel provider to open..."));
    EXPECT_TRUE(has_line(lines, "INFO", kChannelConnectorTarget, "Channel 'orders' opened. Attempting to connect."));
}

// The connect sent on opening is answered with c.late. Its failure ends the wait: an internal-nack
// now gives channel_not_found instead of another wait.
TEST_F(ConnectToProvider, TheLateConnectsFailureEndsTheWait) {
    struct Case {
        json late;
        AdapterError error;
    };
    for (const auto& c : {Case{nack("busy"), AdapterError::dispatch_error("\"busy\"")},
                          Case{nack(), AdapterError::channel_not_found()}}) {
        // Reset so that answer_connects starts again from the first answer for each case. The
        // third answer is never reached.
        connects_ = 0;
        answer_connects({nack(), c.late, opened(kProvider)});
        auto& connector = keep(run(adapter_->register_connector("orders")));
        auto waiting = spawn(connector.connect(true));
        ASSERT_TRUE(async_test::eventually([&] { return connector.ack.state()->has_waiter(); }));
        run(handle_channel_connected(adapter_->channels, "orders"));
        auto connected = get(waiting);
        ASSERT_FALSE(connected.ok());
        EXPECT_EQ(connected.error().debug(), c.error.debug());
        // Not waiting again: nothing more goes out.
        EXPECT_EQ(connects_.load(), 2u);
    }
}

// The slot is only polled: a result stored before the wait begins must be
// found at the first look, not lost with a wake that came too early.
TEST_F(ConnectToProvider, AResultStoredBeforeTheWaitIsReturnedAtOnce) {
    // A finished client placed straight into the connector's ack slot, standing for a result that
    // arrives before connect begins to wait.
    ChannelClient stored("orders");
    stored.client_identity = kProvider;
    stored.provider_identity = kProvider;
    for (const bool while_connecting : {false, true}) {
        SCOPED_TRACE(while_connecting ? "stored while the first connect is out" : "stored before connect");
        connects_ = 0;
        auto& connector = keep(run(adapter_->register_connector("orders")));
        // The handler completes the slot before it sends back the nack, so the result is already
        // stored when connect, seeing internal-nack, starts to wait.
        if (while_connecting) {
            // Stored before the internal-nack goes back, so before the wait.
            respond("connect-to-channel", [this, &connector, stored](const json& frame) -> std::optional<json> {
                ++connects_;
                connector.ack.complete(ChannelClientResult(stored));
                return ack(frame, nack());
            });
        } else {
            answer_connects({nack()});
            connector.ack.complete(ChannelClientResult(stored));
        }
        // connect must take the stored client without sending a second connect-to-channel.
        auto connected = run(connector.connect(true));
        ASSERT_TRUE(connected.ok()) << connected.error().debug();
        EXPECT_EQ(connected->provider_identity, kProvider);
        EXPECT_EQ(connects_.load(), 1u) << "one connect-to-channel, then the stored client";
    }
}

// Channel names match exactly: "Orders" and "other" neither send a connect nor end the pending
// state of "orders", and they log nothing under the connector target.
TEST_F(ConnectToProvider, ChannelConnectedWithoutAConnectorDoesNothing) {
    log::testing::Capture capture(dir_.str(), std::string("debug"));
    ASSERT_EQ(capture.error(), "");
    answer_connects({nack()});
    keep(run(adapter_->register_connector("orders")));
    run(handle_channel_connected(adapter_->channels, "Orders"));
    run(handle_channel_connected(adapter_->channels, "other"));
    EXPECT_EQ(sent(), std::vector<std::string>{marker()});
    EXPECT_TRUE(is_pending("orders"));
    const auto lines = capture.file_lines();
    EXPECT_EQ(count_lines(lines, kChannelConnectorTarget), 0u);
}

// Closing the runtime's end of the socket ends a waiting connect with a connection error.
TEST_F(ConnectToProvider, AWaitingConnectEndsWithConnectionWhenTheRuntimeGoesAway) {
    answer_connects({nack()});
    auto& connector = keep(run(adapter_->register_connector("orders")));
    auto waiting = spawn(connector.connect(true));
    ASSERT_TRUE(async_test::eventually([&] { return connector.ack.state()->has_waiter(); }));
    server_.close_socket();
    auto connected = get(waiting);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().debug(), AdapterError::connection().debug());
}

// Registering a second connector for the same channel ends the first one's wait with
// channel_not_found.
TEST_F(ConnectToProvider, AWaitingConnectEndsWithChannelNotFoundWhenReplaced) {
    answer_connects({nack()});
    auto& first = keep(run(adapter_->register_connector("orders")));
    auto waiting = spawn(first.connect(true));
    ASSERT_TRUE(async_test::eventually([&] { return first.ack.state()->has_waiter(); }));

    auto& second = keep(run(adapter_->register_connector("orders")));
    auto connected = get(waiting);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().debug(), AdapterError::channel_not_found().debug());

    // The new connector is the pending one: the provider's opening completes it.
    answer_connects({opened(kProvider)});
    run(handle_channel_connected(adapter_->channels, "orders"));
    // No one calls connect on the second connector, so the result is taken straight from its ack
    // slot.
    auto late = second.ack.state()->take();
    ASSERT_TRUE(late.has_value());
    ASSERT_TRUE(late->ok());
    EXPECT_EQ((*late)->provider_identity, kProvider);
}

// ---- incoming events ------------------------------------------------------------------

class ChannelEvents : public ConnectedAdapter {
protected:
    // Adds a provider record for "orders" under ch-1 and a client record for "quotes" under ch-2.
    // Nothing is added if the base setup failed fatally.
    void SetUp() override {
        ConnectedAdapter::SetUp();
        if (HasFatalFailure()) return;
        add_record("orders", kProvider, true);
        add_record("quotes", identity("quote-prov", "quotes", "ch-2"), false);
    }
    // Pushes an event straight onto the adapter's event queue, bypassing the socket. The push
    // result is ignored.
    void queue(AdapterEvent event) { (void)adapter_->pending_acks->state.event_sender.push(std::move(event)); }
    // Runs one pass of process_channel_events over everything queued and returns each mapped
    // event's debug text.
    std::vector<std::string> process() {
        std::vector<std::string> out;
        for (auto& e : run(process_channel_events(*adapter_))) out.push_back(e.debug());
        return out;
    }
    // The providerIdentity holds only channelName and channelId. The record is looked up by
    // channelId, and ackToSender becomes the correlation of the mapped event.
    static json message(const std::string& channel_id, const std::string& channel_name) {
        return json{{"action", "process-channel-message"},
                    {"payload",
                     {{"providerIdentity", {{"channelName", channel_name}, {"channelId", channel_id}}},
                      {"senderIdentity", identity("snd", channel_name, "x").to_json()},
                      {"action", "topic"},
                      {"payload", {{"n", 1}}},
                      {"ackToSender", {{"action", "reply-here"}, {"payload", {{"id", 3}}}}}}}};
    }
};

// A message for the provider record (ch-1) becomes ChannelProviderMessage, and one for the client
// record (ch-2) becomes ChannelMessage. For an unknown id (ch-9) the event is None and a warning
// names the channel.
TEST_F(ChannelEvents, MessagesAreTiedToTheRecordTheyCameFor) {
    log::testing::Capture capture(dir_.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");
    server_.send_json(message("ch-1", "orders"));
    server_.send_json(message("ch-2", "quotes"));
    server_.send_json(message("ch-9", "nowhere"));

    const EndpointId sender = identity("snd", "orders", "x");
    const json correlation = {{"action", "reply-here"}, {"payload", {{"id", 3}}}};
    EXPECT_EQ(mapped_events(3),
              (std::vector<std::string>{
                  AdapterEvent(AdapterEvent::ChannelProviderMessage{sender, "orders", "topic", json{{"n", 1}}, correlation})
                      .debug(),
                  AdapterEvent(AdapterEvent::ChannelMessage{identity("snd", "quotes", "x"), "quotes", "topic",
                                                            json{{"n", 1}}, correlation})
                      .debug(),
                  "None",
              }));
    EXPECT_TRUE(has_line(capture.file_lines(), "WARN", kChannelsLogTarget, "Received message for unknown channel: nowhere"));
}

TEST_F(ChannelEvents, ClientConnectionsAreAcknowledgedAndRecorded) {
    log::testing::Capture capture(dir_.str(), std::string("debug"));
    ASSERT_EQ(capture.error(), "");
    // The client's own channel fields, "client-side" and "cli-ch", differ from the provider's, to
    // show which ones the event reports.
    const EndpointId client = identity("cli", "client-side", "cli-ch");
    auto connection = [&](const EndpointId& provider, int n) {
        return json{{"action", "process-channel-connection"},
                    {"payload",
                     {{"clientIdentity", client.to_json()},
                      {"providerIdentity", provider.to_json()},
                      {"ackToSender", {{"action", "ack-connection"}, {"payload", {{"n", n}, {"ok", true}}}}}}}};
    };
    server_.send_json(connection(kProvider, 1));
    server_.send_json(connection(identity("p", "nowhere", "ch-9"), 2));

    // The reported client takes the provider record's channel name and id ("orders", "ch-1") and
    // keeps its own uuid, name and endpoint id.
    EXPECT_EQ(mapped_events(2),
              (std::vector<std::string>{
                  AdapterEvent(AdapterEvent::ProviderClientConnected{
                                   "orders", EndpointId{"uuid-cli", "name-cli", "orders", "ch-1", "ep-cli"}})
                      .debug(),
                  "None",
              }));
    // Both acknowledged, the unknown channel's too.
    EXPECT_EQ(sent(2), (std::vector<std::string>{envelope("ack-connection", 5, R"({"n":1,"ok":true})"),
                                                 envelope("ack-connection", 6, R"({"n":2,"ok":true})")}));
    const ChannelClient& provider = adapter_->channels.clients.at("ch-1");
    // The stored connection keeps the client's own channel fields, unlike the reported event.
    EXPECT_EQ(provider.connections, std::vector<EndpointId>{client}) << "kept as received";

    const auto lines = capture.file_lines();
    EXPECT_TRUE(has_line(lines, "DEBUG", kChannelClientTarget, "orders connection count 1"));
    EXPECT_TRUE(has_line(lines, "WARN", kChannelsLogTarget,
                         "Client connected for unknown channel: nowhere - " + identity("p", "nowhere", "ch-9").debug()));
}

// The connection is recorded on the client record too. The correlation has no payload, so the
// acknowledgement's payload is null.
TEST_F(ChannelEvents, ConnectionToAClientRecordIsRecordedToo) {
    queue(AdapterEvent::InternalProviderClientConnected{"quotes", identity("c", "x", "y"),
                                                        identity("quote-prov", "quotes", "ch-2"),
                                                        json{{"action", "a"}}});
    EXPECT_EQ(process(), std::vector<std::string>{AdapterEvent(AdapterEvent::ProviderClientConnected{
                                                                   "quotes", EndpointId{"uuid-c", "name-c", "quotes",
                                                                                        "ch-2", "ep-c"}})
                                                      .debug()});
    EXPECT_EQ(sent(1), std::vector<std::string>{envelope("a", 5, "null")}) << "no payload: null";
    EXPECT_EQ(adapter_->channels.clients.at("ch-2").connections.size(), 1u);
}

TEST_F(ChannelEvents, ACorrelationWithoutActionIsLoggedAndTheConnectionStillRecorded) {
    log::testing::Capture capture(dir_.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");
    // A null correlation, a numeric action and an array: none yields a string action.
    for (const json& correlation : {json(), json{{"action", 5}, {"payload", {}}}, json::array({"a"})}) {
        queue(AdapterEvent::InternalProviderClientConnected{"orders", identity("c", "x", "y"), kProvider, correlation});
    }
    const auto mapped = process();
    ASSERT_EQ(mapped.size(), 3u);
    // Each still maps to ProviderClientConnected; only the acknowledgement is skipped.
    for (const auto& m : mapped) EXPECT_EQ(m.rfind("ProviderClientConnected {", 0), 0u) << m;
    EXPECT_EQ(sent(), std::vector<std::string>{marker()});
    EXPECT_EQ(adapter_->channels.clients.at("ch-1").connections.size(), 3u);
    // The correlation is logged in its debug rendering; for the null case that is "Null".
    EXPECT_TRUE(has_line(capture.file_lines(), "WARN", kChannelsLogTarget,
                         "Cannot acknowledge the client connection on channel orders: the correlation has no string "
                         "action - Null"));
}

TEST_F(ChannelEvents, DisconnectionsLeaveTheFirstProviderThatListsThem) {
    log::testing::Capture capture(dir_.str(), std::string("debug"));
    ASSERT_EQ(capture.error(), "");
    // The record holds connections a, b, a, and a second entry for a is added.
    ChannelClient& provider = adapter_->channels.clients.at("ch-1");
    provider.add_connection(identity("a", "orders", "ch-1"));
    provider.add_connection(identity("b", "orders", "ch-1"));
    provider.add_connection(identity("a", "orders", "ch-1"));
    // A client record is not a provider: its list is not looked at.
    adapter_->channels.clients.at("ch-2").add_connection(identity("z", "quotes", "ch-2"));

    // The disconnect carries channel id "runtime-ch" rather than "ch-1", yet "a" still matches the
    // provider's entry.
    auto left = [&](const std::string& tag) {
        json payload = identity(tag, "orders", "runtime-ch").to_json();
        payload["topic"] = "channel";
        payload["type"] = "client-disconnected";
        return json{{"action", "process-desktop-event"}, {"payload", payload}};
    };
    server_.send_json(left("a"));
    server_.send_json(left("z"));
    server_.send_json(left("a"));

    // The first "a" is reported with the provider's channel fields. "z" maps to None. After the
    // first removal no "a" remains, so the second "a" also maps to None.
    EXPECT_EQ(mapped_events(3),
              (std::vector<std::string>{AdapterEvent(AdapterEvent::ProviderClientDisconnected{
                                                         "orders", EndpointId{"uuid-a", "name-a", "orders", "ch-1", "ep-a"}})
                                            .debug(),
                                        "None", "None"}));
    std::vector<std::string> remaining;
    for (const auto& c : provider.connections) remaining.push_back(c.endpoint_id);
    EXPECT_EQ(remaining, std::vector<std::string>{"ep-b"});
    EXPECT_EQ(adapter_->channels.clients.at("ch-2").connections.size(), 1u);
    EXPECT_TRUE(has_line(capture.file_lines(), "DEBUG", kChannelClientTarget, "orders connection count 1"));
}

// Events that are not internal channel events come out unchanged and in queue order.
TEST_F(ChannelEvents, OtherEventsPassUnchangedInQueueOrder) {
    const std::vector<AdapterEvent> events = {
        AdapterEvent::None{},
        AdapterEvent::AdapterConnected{},
        AdapterEvent::ChannelConnected{"orders", kProvider},
        AdapterEvent::InternalChannelMessage{identity("s", "orders", "x"), "orders", "ch-2", "t", json(1), json()},
        AdapterEvent::ChannelDisconnected{"orders", kProvider},
        AdapterEvent::ChannelMessage{identity("s", "a", "b"), "a", "t", json(), json()},
        AdapterEvent::ChannelProviderMessage{identity("s", "a", "b"), "a", "t", json(), json()},
        AdapterEvent::ProviderClientConnected{"orders", kProvider},
        AdapterEvent::AdapterDisconnected{},
    };
    std::vector<std::string> expected;
    for (const auto& e : events) {
        queue(e);
        expected.push_back(e.debug());
    }
    // The InternalChannelMessage names "ch-2", a client record, so it becomes a ChannelMessage
    // that keeps the event's channel name and drops the id.
    expected[3] = AdapterEvent(AdapterEvent::ChannelMessage{identity("s", "orders", "x"), "orders", "t", json(1), json()})
                      .debug();
    EXPECT_EQ(process(), expected);
    // One pass drains the queue, so a second pass returns nothing.
    EXPECT_TRUE(process().empty());
}

// ---- replies ------------------------------------------------------------------------------

TEST_F(ChannelEvents, RepliesGoBackThroughTheCorrelationsAction) {
    struct Case {
        json correlation;
        json reply;
        std::string sent;  // the payload text
    };
    const std::vector<Case> cases = {
        {json{{"action", "N"}, {"payload", {{"id", 7}, {"payload", {{"success", true}}}}}}, json(42),
         R"({"id":7,"payload":{"result":42,"success":true}})"},
        {json{{"action", "N"}, {"payload", {{"id", 1}}}}, json("x"), R"({"id":1,"payload":{"result":"x"}})"},
        {json{{"action", "N"}}, json(), R"({"payload":{"result":null}})"},
        {json{{"action", "N"}, {"payload", nullptr}}, json::array({1}), R"({"payload":{"result":[1]}})"},
        {json{{"action", "M"}, {"payload", {{"payload", nullptr}}}}, json(true), R"({"payload":{"result":true}})"},
        {json{{"action", "N"}, {"payload", {{"payload", {{"result", 0}, {"k", 2}}}}}}, json(1),
         R"({"payload":{"k":2,"result":1}})"},
    };
    std::vector<std::string> expected;
    std::int64_t id = 5;
    for (const auto& c : cases) {
        run(reply_to_channel_message(adapter_->channels, c.correlation, c.reply));
        expected.push_back(envelope(c.correlation["action"].get<std::string>(), id++, c.sent));
    }
    EXPECT_EQ(sent(cases.size()), expected);
}

// Each correlation that cannot be answered is logged with its reason and debug rendering, and
// nothing is written.
TEST_F(ChannelEvents, ACorrelationThatCannotBeAnsweredIsLoggedAndNothingSent) {
    log::testing::Capture capture(dir_.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");
    const std::vector<std::pair<json, std::string>> cases = {
        {json(), "the correlation has no string action - Null"},
        {json{{"payload", json::object()}}, "the correlation has no string action - Object {\"payload\": Object {}}"},
        {json{{"action", 1}}, "the correlation has no string action - Object {\"action\": Number(1)}"},
        {json{{"action", "N"}, {"payload", 3}},
         "the correlation's payload is neither an object nor null - Object {\"action\": String(\"N\"), \"payload\": Number(3)}"},
        {json{{"action", "N"}, {"payload", {{"payload", "s"}}}},
         "the payload member of the correlation's payload is neither an object nor null - Object {\"action\": "
         "String(\"N\"), \"payload\": Object {\"payload\": String(\"s\")}}"},
    };
    for (const auto& [correlation, reason] : cases) run(reply_to_channel_message(adapter_->channels, correlation, json(1)));
    EXPECT_EQ(sent(), std::vector<std::string>{marker()});
    const auto lines = capture.file_lines();
    for (const auto& [correlation, reason] : cases)
        EXPECT_TRUE(has_line(lines, "WARN", kChannelsLogTarget, "Cannot reply to the channel message: " + reason))
            << reason;
}

}  // namespace
}  // namespace tarvelo::channel_test
