// The desktop operations and disconnecting from a provider, against the
// stand-in runtime.
#include "adapter/desktop.h"

#include <string>
#include <vector>

#include "support/channel_fixture.h"

namespace tarvelo::channel_test {
namespace {

using DesktopOperations = ConnectedAdapter;

// Only a string in data is accepted, even a blank one; a number, an object or a missing data field
// is a parsing error, and a refusal gives a fixed text whatever its reason.
TEST_F(DesktopOperations, GetVersionWantsAString) {
    struct Case {
        json ack;
        std::string result;  // the version, or the error's display text
    };
    const std::vector<Case> cases = {
        {json{{"success", true}, {"data", "33.76.1"}}, "33.76.1"},
        {json{{"success", true}, {"data", " "}}, " "},
        {json{{"success", true}, {"data", 5}}, "Result Parsing Error"},
        {json{{"success", true}, {"data", {{"version", "1"}}}}, "Result Parsing Error"},
        {json{{"success", true}}, "Result Parsing Error"},
        {json{{"success", false}, {"reason", "no"}}, "Unknown adapter error - get_version error"},
    };
    for (const auto& c : cases) {
        acknowledge("get-version", c.ack);
        auto version = run(adapter_->get_version());
        // Each row shows the version on success and the error's display text on failure; the
        // failure message includes the ack that produced the row.
        EXPECT_EQ(version ? *version : version.error().display(), c.result) << c.ack.dump();
    }
    // Ids continue after the four frames of the connect exchange, so the first request carries id
    // 5.
    const auto frames = sent(cases.size());
    EXPECT_EQ(frames.front(), envelope("get-version", 5, "{}"));
}

TEST_F(DesktopOperations, LaunchManifestSendsTheOptionsAndReturnsTheData) {
    acknowledge("launch-manifest", json{{"success", true}});
    auto launched = run(adapter_->launch_manifest("https://example.com/app.json", std::nullopt));
    ASSERT_TRUE(launched.ok());
    // A successful ack without data yields null.
    EXPECT_TRUE(launched->is_null());

    KzlOptions options;
    options.disable_auto_updates = true;
    options.working_directory = "D:\\work";
    acknowledge("launch-manifest", json{{"success", true}, {"data", {{"pid", 42}, {"ok", true}}}});
    launched = run(adapter_->launch_manifest("app.json", options));
    ASSERT_TRUE(launched.ok());
    // JSON object equality ignores key order, so the data comes back unchanged.
    EXPECT_EQ(*launched, (json{{"ok", true}, {"pid", 42}}));

    acknowledge("launch-manifest", json{{"success", false}, {"reason", {{"code", 1}}}});
    launched = run(adapter_->launch_manifest("app.json", std::nullopt));
    ASSERT_FALSE(launched.ok());
    // A reason that is not a string is dropped for a fixed message.
    EXPECT_EQ(launched.error().debug(), AdapterError::unknown("launch_manifest error").debug());

    // With no options kzlOptions is sent as null; when given, all five fields are sent, with unset
    // ones false or empty.
    EXPECT_EQ(sent(3), (std::vector<std::string>{
                           envelope("launch-manifest", 5,
                                    R"({"kzlOptions":null,"manifestUrl":"https://example.com/app.json"})"),
                           envelope("launch-manifest", 6,
                                    R"({"kzlOptions":{"disableAutoUpdates":true,"doNotLaunch":false,"installDirectory":"","noUi":false,"workingDirectory":"D:\\work"},"manifestUrl":"app.json"})"),
                           envelope("launch-manifest", 7, R"({"kzlOptions":null,"manifestUrl":"app.json"})"),
                       }));
}

TEST_F(DesktopOperations, DisconnectFromAnUnknownProviderSendsNothing) {
    add_record("orders", identity("p", "orders", "ch-1"), false);
    auto done = run(adapter_->disconnect_from_provider("ch-2"));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().display(), "Unknown adapter error - Something went wrong");
    // Only the marker appears, so the call sent no frame for an unknown id.
    EXPECT_EQ(sent(), std::vector<std::string>{marker()});
}

TEST_F(DesktopOperations, DisconnectFromAProviderKeepsItsRecord) {
    add_record("orders", identity("p", "orders-channel", "ch-1"), false);
    acknowledge("disconnect-from-channel", json{{"success", true}});
    ASSERT_TRUE(run(adapter_->disconnect_from_provider("ch-1")).ok());
    acknowledge("disconnect-from-channel", json{{"success", false}, {"reason", "busy"}});
    auto again = run(adapter_->disconnect_from_provider("ch-1"));
    ASSERT_FALSE(again.ok());
    // A string reason is shown quoted inside the dispatch error text.
    EXPECT_EQ(again.error().display(), "Unknown adapter error - Dispatch error - \"busy\"");

    // The record's channel name, not its identity's, names the channel.
    EXPECT_EQ(sent(2), (std::vector<std::string>{envelope("disconnect-from-channel", 5, R"({"channelName":"orders"})"),
                                                 envelope("disconnect-from-channel", 6, R"({"channelName":"orders"})")}));
    // Both disconnects leave the record in place, whether they succeed or fail.
    EXPECT_NE(adapter_->channels.find_client("ch-1"), nullptr);
    // A dispatch still finds it.
    EXPECT_TRUE(run(adapter_->client_dispatch("ch-1", "1", "t", false)).ok());
}

}  // namespace
}  // namespace tarvelo::channel_test
