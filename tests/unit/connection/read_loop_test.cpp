// The read loop's message handlers and the sending operations, without a
// socket: the connection state has no sink, so sends succeed and go nowhere.
#include "connection/read_loop.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "adapter/adapter.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/log_test_support.h"

namespace tarvelo {
namespace {

using json = nlohmann::json;
using tarvelo::testing::IoRunner;

class ReadLoopHandlers : public ::testing::Test {
protected:
    ReadLoopHandlers() {
        // The queue's sender goes into the pending-acks table and its receiver is kept in
        // `events_`, so any event a handler queues can be drained by the test afterwards.
        auto [sender, receiver] = async::UnboundedQueue<AdapterEvent>::create();
        // `events_` is an optional so that the receiver can be emplaced here, once the queue pair
        // exists.
        events_.emplace(std::move(receiver));
        shared_.connection = std::make_shared<Locked<ConnectionState>>();
        shared_.pending_acks = std::make_shared<Locked<PendingAcks>>(std::move(sender));
        // The auth state is bound to the runner's executor, so whatever it schedules runs on the
        // same runner as `handle`.
        shared_.auth_state = std::make_shared<AuthState>(runner_.executor());
    }

    void handle(std::string text) {
        // `shared` and the text are parameters of the lambda, not captures, so they live in the
        // coroutine frame; captures of a temporary lambda coroutine would dangle once the lambda
        // object is gone. `shared` is a reference to `shared_`, which outlives each run.
        runner_.run([](ReadLoopShared& shared, std::string t) -> boost::asio::awaitable<bool> {
            co_await handle_runtime_message(shared, std::move(t));
            co_return true;
        }(shared_, std::move(text)));
    }
    // The JSON is dumped to text so that it goes through the same parsing path as a raw frame.
    void handle_json(const json& message) { handle(message.dump()); }

    // A waiter registered under the next message id (1 on a fresh state).
    async::oneshot::Receiver<AckOutcome> waiter() {
        // `send_action_with_ack` draws the next message id, registers a waiter under it and sends;
        // with no sink the send succeeds, so the receiver is there to take.
        auto r = runner_.run(send_action_with_ack(shared_.connection, shared_.pending_acks, "get-version", json::object()));
        return std::move(r).value();
    }
    // A waiter under a chosen id.
    async::oneshot::Receiver<AckOutcome> waiter_at(std::int64_t id) {
        // Writes straight into the table without taking its mutex and without drawing from
        // `last_message_id`, so a later `waiter()` still draws id 1 on a fresh state.
        auto [tx, rx] = async::oneshot::channel<AckOutcome>();
        shared_.pending_acks->state.acks.emplace(id, std::move(tx));
        return std::move(rx);
    }

    // Pops only what is already queued, never waiting, and reduces each event to its debug text so
    // tests can compare plain strings.
    std::vector<std::string> drained_events() {
        std::vector<std::string> out;
        while (auto e = events_->try_pop()) out.push_back(e->debug());
        return out;
    }

    // Declared first, so it is constructed before `auth_state` takes its executor and destroyed
    // after everything that uses it.
    IoRunner runner_{2};
    ReadLoopShared shared_;
    std::optional<async::QueueReceiver<AdapterEvent>> events_;
};

// ---- acknowledgements ---------------------------------------------------------

struct AckCase {
    // Also used as the generated test name, so it must stay a valid test-name identifier.
    const char* name;
    std::string message;  // "$ID" stands for the waiter's id
    std::optional<AckOutcome> outcome;  // none: the waiter keeps waiting
};
// Keeps the test names that ctest lists short.
void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

// Runs each `AckCase` in a fresh fixture, so every case starts with an empty table and a counter
// at 0.
class AckRouting : public ReadLoopHandlers, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AckRouting, DeliversOrKeepsWaiting) {
    const auto& c = GetParam();
    auto rx = waiter();
    std::string text = c.message;
    // Only the first "$ID" is replaced, and each message holds exactly one. "2$ID" becomes "21",
    // an id with no waiter, and "$IDe0" becomes "1e0".
    text.replace(text.find("$ID"), 3, "1");
    handle(text);

    // `try_recv` does not wait; `handle` has already run the handler to completion, so whatever
    // delivery happened is visible now.
    auto got = rx.try_recv();
    if (!c.outcome) {
        ASSERT_FALSE(got.ok());
        // Empty, not Closed: the sender is still held in the table, which is why its size stays 1.
        EXPECT_EQ(got.error(), async::oneshot::TryRecvError::Empty);
        EXPECT_EQ(shared_.pending_acks->state.acks.size(), 1u);
    } else {
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, *c.outcome);
        EXPECT_TRUE(shared_.pending_acks->state.acks.empty());
    }
    // Acknowledgements only complete waiters; none of these cases may queue an adapter event.
    EXPECT_TRUE(drained_events().empty());
}

// Only a boolean true `success` hands the whole payload to the waiter. Text "true", a number, or a
// missing payload all fail, carrying `reason` or null. Only an integer literal equal to the id
// matches: "1", 1.0 and 1e0 all leave the waiter registered.
INSTANTIATE_TEST_SUITE_P(
    Cases, AckRouting,
    ::testing::Values(
        AckCase{"success_whole_payload", R"({"action":"ack","correlationId":$ID,"payload":{"success":true,"data":{"v":"1.2"}}})",
                AckOutcome::success(json{{"success", true}, {"data", {{"v", "1.2"}}}})},
        AckCase{"failure_reason", R"({"action":"ack","correlationId":$ID,"payload":{"success":false,"reason":"internal-nack"}})",
                AckOutcome::failure("internal-nack")},
        AckCase{"success_as_text_no_reason", R"({"action":"ack","correlationId":$ID,"payload":{"success":"true"}})",
                AckOutcome::failure(nullptr)},
        AckCase{"success_as_number", R"({"action":"ack","correlationId":$ID,"payload":{"success":1,"reason":{"b":1,"a":[2]}}})",
                AckOutcome::failure(json{{"a", {2}}, {"b", 1}})},
        AckCase{"no_payload", R"({"action":"ack","correlationId":$ID})", AckOutcome::failure(nullptr)},
        AckCase{"id_as_text", R"({"action":"ack","correlationId":"$ID","payload":{"success":true}})", std::nullopt},
        AckCase{"id_as_fraction", R"({"action":"ack","correlationId":$ID.0,"payload":{"success":true}})", std::nullopt},
        AckCase{"id_with_exponent", R"({"action":"ack","correlationId":$IDe0,"payload":{"success":true}})", std::nullopt},
        AckCase{"other_id", R"({"action":"ack","correlationId":2$ID,"payload":{"success":true}})", std::nullopt},
        AckCase{"no_id", R"({"action":"ack","payload":{"success":true},"x":"$ID"})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadLoopHandlers, AckIdsCoverTheSigned64BitRangeOnly) {
    // Written as -9223372036854775807 - 1 because the literal 9223372036854775808 does not fit a
    // long long before negation.
    auto negative = waiter_at(-9223372036854775807LL - 1);
    auto largest = waiter_at(9223372036854775807LL);
    handle(R"({"action":"ack","correlationId":-9223372036854775808,"payload":{"success":true}})");
    // 2^63 is one past the int64 range; the test expects it not to be clamped or wrapped onto the
    // largest id, so that waiter stays pending until the exact value arrives.
    handle(R"({"action":"ack","correlationId":9223372036854775808,"payload":{"success":true}})");
    EXPECT_TRUE(negative.try_recv().ok());
    EXPECT_FALSE(largest.try_recv().ok());
    handle(R"({"action":"ack","correlationId":9223372036854775807,"payload":{"success":true}})");
    EXPECT_TRUE(largest.try_recv().ok());
}

// The first ack removes the waiter from the table; the identical second one finds no entry and is
// dropped without disturbing anything.
TEST_F(ReadLoopHandlers, SecondAckForTheSameIdFindsNoWaiter) {
    auto rx = waiter();
    const std::string ack = R"({"action":"ack","correlationId":1,"payload":{"success":true}})";
    handle(ack);
    handle(ack);
    EXPECT_TRUE(rx.try_recv().ok());
    EXPECT_TRUE(shared_.pending_acks->state.acks.empty());
}

// `send_action_and_wait` turns a failure reason into a dispatch error holding its JSON text. A
// string keeps its quotes, a missing reason becomes "null", and an object has its keys sorted with
// non-ASCII characters left unescaped.
TEST_F(ReadLoopHandlers, SendAndWaitTurnsOutcomesIntoResults) {
    struct Case {
        std::string payload;
        Result<json, AdapterError> expected;
    };
    const std::vector<Case> cases = {
        {R"({"success":true})", json{{"success", true}}},
        {R"({"success":false,"reason":"internal-nack"})", Err(AdapterError::dispatch_error("\"internal-nack\""))},
        {R"({"success":"true"})", Err(AdapterError::dispatch_error("null"))},
        {R"({"reason":{"z":1,"a":"é"}})", Err(AdapterError::dispatch_error(R"({"a":"é","z":1})"))},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Spawned rather than run, so the send and wait proceed on the runner while this thread
        // feeds the matching ack.
        auto pending = runner_.spawn(
            send_action_and_wait(shared_.connection, shared_.pending_acks, "get-version", json::object()));
        // Each iteration draws the next id from a counter that starts at 0, so the cases use ids 1
        // to 4 in order.
        const auto id = static_cast<std::int64_t>(i + 1);
        // Registered before the (socketless) send returns; wait for it.
        for (;;) {
            auto guard = runner_.run(shared_.pending_acks->mutex.lock());
            if (shared_.pending_acks->state.acks.count(id)) break;
        }
        handle(R"({"action":"ack","correlationId":)" + std::to_string(id) + R"(,"payload":)" + cases[i].payload + "}");
        // Blocks until the spawned wait has finished with the delivered outcome.
        auto got = IoRunner::get(pending);
        ASSERT_EQ(got.ok(), cases[i].expected.ok()) << cases[i].payload;
        if (got.ok())
            EXPECT_EQ(*got, *cases[i].expected);
        else
            EXPECT_EQ(got.error(), cases[i].expected.error());
    }
}

// ---- sending ------------------------------------------------------------------

TEST_F(ReadLoopHandlers, MessageIdsAreDrawnFromOneAndGivenIdsLeaveTheCounter) {
    // With no id given, the counter goes from 0 to 1; an explicit -5 is sent as is and leaves the
    // counter at 1, so "c" draws 2.
    ASSERT_TRUE(runner_.run(send_action(shared_.connection, "a", json::object())).ok());
    ASSERT_TRUE(runner_.run(send_action(shared_.connection, "b", json::object(), -5)).ok());
    EXPECT_EQ(shared_.connection->state.last_message_id, 1);
    ASSERT_TRUE(runner_.run(send_action(shared_.connection, "c", json::object())).ok());
    EXPECT_EQ(shared_.connection->state.last_message_id, 2);
    // The envelope orders its keys as action, messageId, payload; the payload's keys come out
    // sorted, and "ü" is kept raw rather than escaped.
    EXPECT_EQ(action_envelope_text("b", -5, json{{"z", 1}, {"a", "ü"}}),
              R"({"action":"b","messageId":-5,"payload":{"a":"ü","z":1}})");
}

// Registering a second sender under an existing id drops the older sender, so its receiver reports
// Closed while the newer one stays Empty.
TEST_F(ReadLoopHandlers, ReregisteredIdClosesTheOlderWaiter) {
    auto older = waiter_at(1);
    // The counter is still 0 because `waiter_at` did not draw from it.
    auto newer = waiter();  // draws id 1 as well
    auto got = older.try_recv();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), async::oneshot::TryRecvError::Closed);
    EXPECT_EQ(newer.try_recv().error(), async::oneshot::TryRecvError::Empty);
}

// Once `reading_ended` is set, no ack can arrive any more, so a waiter registered afterwards is
// failed at once with "channel closed" instead of waiting forever.
TEST_F(ReadLoopHandlers, WaiterRegisteredAfterReadingEndedIsReleased) {
    shared_.pending_acks->state.reading_ended = true;
    auto got = runner_.run(send_action_and_wait(shared_.connection, shared_.pending_acks, "get-version", json::object()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), AdapterError::dispatch_error("channel closed"));
}

// ---- authorization --------------------------------------------------------------

TEST_F(ReadLoopHandlers, AuthorizationResponseCompletesConnectsWait) {
    // A boolean true success stores an ok result for connect to take and queues exactly one
    // AdapterConnected event.
    handle(R"({"action":"authorization-response","payload":{"success":true}})");
    // `take` empties the slot, so each loop pass below sees only the result of its own message.
    auto result = shared_.auth_state->take();
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ(drained_events(), std::vector<std::string>{"AdapterConnected"});

    // A false success, a text "true" and a null payload each give an authentication error, and
    // none of them queues an event.
    for (const char* payload : {R"({"success":false,"reason":"no"})", R"({"success":"true"})", "null"}) {
        handle(std::string(R"({"action":"authorization-response","payload":)") + payload + "}");
        auto refused = shared_.auth_state->take();
        ASSERT_TRUE(refused && !refused->ok()) << payload;
        EXPECT_EQ(refused->error(), AdapterError::authentication());
    }
    EXPECT_TRUE(drained_events().empty());
}

TEST_F(ReadLoopHandlers, ExternalAuthorizationWithoutAMemberFailsTheAuthorization) {
    // Each of uuid, token and file must be text; the error names the first one that fails. With
    // only a numeric uuid, uuid is reported even though token and file are also missing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"token":"t","file":"f"})", "uuid"},
        {R"({"uuid":"u","token":5,"file":"f"})", "token"},
        {R"({"uuid":"u","token":"t","file":null})", "file"},
        {R"({"uuid":1})", "uuid"},
    };
    for (const auto& [payload, missing] : cases) {
        handle(R"({"action":"external-authorization-response","payload":)" + payload + "}");
        auto result = shared_.auth_state->take();
        ASSERT_TRUE(result && !result->ok()) << payload;
        EXPECT_EQ(result->error().display(),
                  "Unknown adapter error - external auth response missing/incorrect " + missing + " property");
    }
    // Validation fails before anything is sent, so no message id is drawn.
    EXPECT_EQ(shared_.connection->state.last_message_id, 0) << "nothing may be sent";
}

TEST_F(ReadLoopHandlers, ExternalAuthorizationWritesExactlyTheToken) {
    // The file first holds longer content, so a partial overwrite would leave a tail behind.
    log::test::TempDir dir;
    const std::string file = dir.file("token.txt");
    log::test::spit(file, "an older and much longer content");
    // Quotes and UTF-8 bytes must reach the file raw, not JSON-escaped.
    const std::string token = "tök\xC3\xA9n with \"quotes\"";
    handle_json(json{{"action", "external-authorization-response"},
                {"payload", {{"uuid", "u"}, {"token", token}, {"file", file}}}});
    EXPECT_EQ(log::test::slurp(file), token);
    // A successful write does not store a result; the result comes later with the authorization
    // response.
    EXPECT_FALSE(shared_.auth_state->take()) << "a successful exchange leaves connect waiting";
    // After writing, the handler sends request-authorization, which draws id 1 from the fresh
    // counter.
    EXPECT_EQ(shared_.connection->state.last_message_id, 1) << "request-authorization drew an id";
}

TEST_F(ReadLoopHandlers, UnwritableTokenFileFailsTheAuthorization) {
    log::test::TempDir dir;
    // Three unwritable targets: a file inside a folder that does not exist, the empty path, and
    // the temporary directory itself.
    for (const std::string& file : {dir.file("missing-folder") + "/token", std::string(), dir.str()}) {
        handle_json(json{{"action", "external-authorization-response"},
                    {"payload", {{"uuid", "u"}, {"token", "t"}, {"file", file}}}});
        auto result = shared_.auth_state->take();
        ASSERT_TRUE(result && !result->ok()) << file;
        EXPECT_EQ(result->error().kind(), AdapterError::Kind::Unknown);
        // `rfind(prefix, 0) == 0` checks that the text starts with the prefix.
        EXPECT_EQ(result->error().text().rfind("Unable to write token file: ", 0), 0u) << result->error().text();
    }
    // None of the failed writes went on to send anything.
    EXPECT_EQ(shared_.connection->state.last_message_id, 0);
    // A path with an embedded NUL byte, length 3, is refused rather than cut short at the NUL.
    EXPECT_FALSE(write_token_file(std::string("a\0b", 3), "t").ok());
}

// ---- the token file ----------------------------------------------------------------

std::set<std::string> entries_of(const log::test::TempDir& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // `u8string` may return a char8_t string, so the name is copied into std::string byte by
        // byte through its iterators.
        const auto name = entry.path().filename().u8string();
        names.emplace(name.begin(), name.end());
    }
    return names;
}

TEST(TokenFile, ReplacesWhatIsThereWithExactlyTheToken) {
    log::test::TempDir dir;
    const std::string file = dir.file("token");
    // Each token is shorter than the one before, and one is empty, so any leftover bytes would
    // show. The last token is 11 bytes long: "line" 4, CR LF 2, "end" 3 and a two-byte é 2, with
    // the length given explicitly.
    for (const std::string token : {std::string("first token"), std::string("t"), std::string(),
                                    std::string("line\r\nend\xC3\xA9", 11)}) {
        ASSERT_TRUE(write_token_file(file, token).ok());
        EXPECT_EQ(log::test::slurp(file), token);
    }
    // Only "token" is left, so whatever the write goes through does not remain next to it.
    EXPECT_EQ(entries_of(dir), std::set<std::string>{"token"}) << "no temporary file stays";
}

#ifndef _WIN32
// A umask of 022 would leave 0644 on a plain create; the token file must end up 0600, both when it
// is new and when it replaces an existing 0644 file.
TEST(TokenFile, OnlyTheUserMayReadIt) {
    log::test::TempDir dir;
    const std::string fresh = dir.file("fresh");
    const std::string existing = dir.file("existing");
    log::test::spit(existing, "old");
    ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
    const mode_t old_mask = ::umask(022);
    const bool fresh_written = write_token_file(fresh, "t").ok();
    const bool existing_written = write_token_file(existing, "t").ok();
    ::umask(old_mask);
    ASSERT_TRUE(fresh_written && existing_written);
    for (const auto& path : {fresh, existing}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
}
#endif

// A symbolic link at `link` to `target`; false where the system will not
// make one (Windows without the privilege or developer mode).
bool make_symlink(const std::string& target, const std::string& link) {
#ifdef _WIN32
    // Returns false when the system refuses the link, for example without the privilege or
    // developer mode; the test then skips.
    return CreateSymbolicLinkW(log::test::fs_path(link).c_str(), log::test::fs_path(target).c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
#else
    return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

TEST(TokenFile, ALinkAtThePathIsReplacedNotFollowed) {
    log::test::TempDir dir;
    const std::string target = dir.file("target");
    log::test::spit(target, "not yours");
    const std::string link = dir.file("token");
    const std::string dangling = dir.file("dangling");
    const std::string through_dangling = dir.file("made-through-the-link");
    if (!make_symlink(target, link) || !make_symlink(through_dangling, dangling))
        GTEST_SKIP() << "this system makes no symbolic links here";

    // Writing at a link must replace the link itself. The file the link points to keeps "not
    // yours", and a dangling link must not create a file at its target.
    ASSERT_TRUE(write_token_file(link, "secret").ok());
    ASSERT_TRUE(write_token_file(dangling, "secret").ok());
    EXPECT_EQ(log::test::slurp(target), "not yours");
    EXPECT_FALSE(log::test::exists(through_dangling));
    for (const auto& path : {link, dangling}) {
        EXPECT_FALSE(std::filesystem::is_symlink(log::test::fs_path(path))) << path;
        EXPECT_EQ(log::test::slurp(path), "secret") << path;
    }
}

TEST(TokenFile, AFailedWriteLeavesNothingBehind) {
    log::test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "a-folder");
#ifdef _WIN32
    // The OS error code for a missing parent folder differs by platform; the message must equal
    // the prefix followed by that error's display text.
    const int missing = ERROR_PATH_NOT_FOUND;
#else
    const int missing = ENOENT;
#endif
    const auto written = write_token_file(dir.file("missing-folder") + platform::path_separator + "token", "t");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Unable to write token file: " + platform::os_error_from_code(missing).display());

    // Here the bytes are written before the rename fails.
    const auto over_folder = write_token_file(dir.file("a-folder"), "t");
    ASSERT_FALSE(over_folder.ok());
    EXPECT_EQ(over_folder.error().rfind("Unable to write token file: ", 0), 0u) << over_folder.error();
    // The failed rename leaves no file behind in the directory, and the folder it aimed at is left
    // empty.
    EXPECT_EQ(entries_of(dir), std::set<std::string>{"a-folder"});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "a-folder"));
}

// ---- events -----------------------------------------------------------------------

struct EventCase {
    const char* name;
    std::string message;
    // Debug texts of the events queued, in order; an empty list means the message is dropped.
    std::vector<std::string> events;  // debug texts
};
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class EventRouting : public ReadLoopHandlers, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventRouting, QueuesTheEvent) {
    handle(GetParam().message);
    EXPECT_EQ(drained_events(), GetParam().events);
}

// Identity members shared by several cases; `kIdDebug` is their debug form and `kEmptyId` the form
// where every member defaulted to empty.
const std::string kIds = R"("uuid":"U","name":"N","channelName":"C","channelId":"I","endpointId":"E")";
const std::string kIdDebug =
    R"(EndpointId { uuid: "U", name: "N", channel_name: "C", channel_id: "I", endpoint_id: "E" })";
const std::string kEmptyId =
    R"(EndpointId { uuid: "", name: "", channel_name: "", channel_id: "", endpoint_id: "" })";

// Desktop event types match case-sensitively, and other topics are ignored. Missing identity
// members default to empty strings and missing values to Null, but a channel message without a
// text channelName is dropped. A disconnected event builds its provider from channelName alone.
// Top-level arrays, non-text actions and unparsable text queue nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventRouting,
    ::testing::Values(
        EventCase{"channel_connected",
                  R"({"action":"process-desktop-event","payload":{"topic":"channel","type":"connected",)" + kIds + "}}",
                  {R"(ChannelConnected { channel_name: "C", provider: )" + kIdDebug + " }"}},
        EventCase{"channel_disconnected",
                  R"({"action":"process-desktop-event","payload":{"topic":"channel","type":"disconnected","channelName":"C"}})",
                  {R"(ChannelDisconnected { channel_name: "C", provider: EndpointId { uuid: "", name: "", channel_name: "C", channel_id: "", endpoint_id: "" } })"}},
        EventCase{"client_disconnected",
                  R"({"action":"process-desktop-event","payload":{"topic":"channel","type":"client-disconnected",)" + kIds + "}}",
                  {R"(ProviderClientDisconnected { channel_name: "C", client: )" + kIdDebug + " }"}},
        EventCase{"type_in_other_case",
                  R"({"action":"process-desktop-event","payload":{"topic":"channel","type":"Connected"}})", {}},
        EventCase{"other_topic", R"({"action":"process-desktop-event","payload":{"topic":"window","type":"connected"}})",
                  {}},
        EventCase{"desktop_event_without_payload", R"({"action":"process-desktop-event"})", {}},
        EventCase{"channel_message",
                  R"({"action":"process-channel-message","payload":{"providerIdentity":{"channelName":"C","channelId":"I"},"senderIdentity":{)" +
                      kIds + R"(},"ackToSender":{"k":1},"action":"topic","payload":[1,true]}})",
                  {R"(InternalChannelMessage { sender: )" + kIdDebug +
                   R"(, channel_name: "C", channel_id: "I", action: "topic", payload: Array [Number(1), Bool(true)], correlation: Object {"k": Number(1)} })"}},
        EventCase{"channel_message_without_channel_id",
                  R"({"action":"process-channel-message","payload":{"providerIdentity":{"channelName":"C"}}})",
                  {R"(InternalChannelMessage { sender: )" + kEmptyId +
                   R"(, channel_name: "C", channel_id: "", action: "", payload: Null, correlation: Null })"}},
        EventCase{"channel_message_without_channel_name",
                  R"({"action":"process-channel-message","payload":{"providerIdentity":{"channelId":"I"},"action":"a"}})",
                  {}},
        EventCase{"channel_message_with_channel_name_not_text",
                  R"({"action":"process-channel-message","payload":{"providerIdentity":{"channelName":7}}})", {}},
        EventCase{"channel_connection",
                  R"({"action":"process-channel-connection","payload":{"providerIdentity":{)" + kIds +
                      R"(},"clientIdentity":{"uuid":"X"},"ackToSender":"ack"}})",
                  {R"(InternalProviderClientConnected { channel_name: "C", client: EndpointId { uuid: "X", name: "", channel_name: "", channel_id: "", endpoint_id: "" }, provider: )" +
                   kIdDebug + R"(, correlation: String("ack") })"}},
        EventCase{"channel_connection_without_payload", R"({"action":"process-channel-connection"})",
                  {R"(InternalProviderClientConnected { channel_name: "", client: )" + kEmptyId + ", provider: " + kEmptyId +
                   ", correlation: Null }"}},
        EventCase{"unknown_action_case", R"({"action":"ACK","correlationId":1})", {}},
        EventCase{"json_array", R"([{"action":"process-channel-connection"}])", {}},
        EventCase{"action_not_text", R"({"action":1})", {}},
        EventCase{"not_json", "{\"action\":", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- log lines ----------------------------------------------------------------------

using log::test::has_line;

// The capture records debug and above, so each unroutable message can be checked for its own log
// line.
TEST_F(ReadLoopHandlers, LogsWhatItCannotRoute) {
    log::test::TempDir dir;
    log::testing::Capture capture(dir.str(), std::string("debug"));
    ASSERT_EQ(capture.error(), "");

    handle("not json");
    // The action match is case-sensitive, so "ACK" is logged as unknown along with the whole
    // message, its keys sorted.
    handle(R"({"action":"ACK","b":[1,2.5],"a":null})");
    handle(R"({"action":"process-desktop-event","payload":{"topic":"channel","type":"Connected"}})");
    handle(R"({"action":"process-desktop-event","payload":{"topic":"window"}})");
    handle(R"({"action":"ack","correlationId":9,"payload":{"success":true}})");
    handle(R"({"action":"authorization-response","payload":{"success":false}})");

    const auto lines = capture.file_lines();
    const std::string target = kReadLoopTarget;
    EXPECT_TRUE(has_line(lines, "ERROR", target, R"(Error parsing message Some(Error("expected value", line: 1, column: 2)))"));
    EXPECT_TRUE(has_line(lines, "WARN", target,
                         R"(Unknown message type: "ACK" - Object {"a": Null, "action": String("ACK"), "b": Array [Number(1), Number(2.5)]})"));
    EXPECT_TRUE(has_line(lines, "DEBUG", target, "Unknown channel desktop event: channel Connected"));
    // The payload has no type, so the logged line ends in a space followed by nothing.
    EXPECT_TRUE(has_line(lines, "DEBUG", target, "Unknown desktop event: window "));
    // An ack with no waiter for id 9 still logs its payload.
    EXPECT_TRUE(has_line(lines, "DEBUG", target, R"(Ack Response Object {"success": Bool(true)})"));
    EXPECT_TRUE(has_line(lines, "DEBUG", target, "Auth Response"));
    EXPECT_TRUE(has_line(lines, "ERROR", target, "Adapter auth failed"));
}

// ---- frames -------------------------------------------------------------------------

TEST(ReadLoopFrames, NonTextFramesAreReadAsUtf8) {
    // `frame_text` decodes the payload of every frame kind as UTF-8, not only text frames; a close
    // frame yields its reason.
    auto text = [](Frame f) { return frame_text(std::move(f)); };
    EXPECT_EQ(*text(TextFrame{"{}"}), "{}");
    EXPECT_EQ(*text(BinaryFrame{{'[', '1', ']'}}), "[1]");
    EXPECT_EQ(*text(PingFrame{}), "");
    EXPECT_EQ(*text(PongFrame{{'"', 0xC3, 0xA9, '"'}}), "\"\xC3\xA9\"");
    EXPECT_EQ(*text(CloseFrame{1000, "bye"}), "bye");

    auto bad = text(BinaryFrame{{'{', '\n', 'a', 0xFF, 'b'}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().debug(), R"(Error("invalid unicode code point", line: 2, column: 2))");
    // A lone 0xC3 is a cut-off two-byte sequence and is rejected even in a ping.
    EXPECT_FALSE(text(PingFrame{{0xC3}}).ok());
}

// ---- arguments ----------------------------------------------------------------------

TEST(AdapterArguments, PrefixedAndTrimmedAtTheEndOnly) {
    // The host text is appended after "--noerrdialogs " and only trailing Unicode White_Space is
    // trimmed. " --a  " keeps its leading space, giving two spaces after the prefix, and the empty
    // string yields the prefix with no trailing space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "--noerrdialogs"},
        {" --a  ", "--noerrdialogs  --a"},
        {"--a\t\r\n", "--noerrdialogs --a"},
        {"--a\xC2\xA0\xE3\x80\x80", "--noerrdialogs --a"},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
        {"--a\xE2\x80\x8B", "--noerrdialogs --a\xE2\x80\x8B"},  // ZERO WIDTH SPACE is not White_Space
        {"--a b", "--noerrdialogs --a b"},
        {"x\xC3\xA9", "--noerrdialogs x\xC3\xA9"},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(prepare_arguments(host), expected) << host;

    RuntimeOptions options;
    options.arguments = "  --flag ";
    // Constructing the adapter runs the same preparation on its options: "  --flag " becomes the
    // prefix, one separator and two kept leading spaces before "--flag".
    TarveloAdapter adapter(options);
    EXPECT_EQ(adapter.options.arguments, "--noerrdialogs   --flag");
    EXPECT_FALSE(adapter.shutdown_sender.has_value());
    // The desktop and channel parts share the adapter's own connection and pending-acks objects
    // rather than holding copies.
    EXPECT_EQ(adapter.connection, adapter.desktop.connection);
    EXPECT_EQ(adapter.pending_acks, adapter.channels.pending_acks);
}

}  // namespace
}  // namespace tarvelo
