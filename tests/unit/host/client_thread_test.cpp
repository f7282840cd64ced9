// The adapter client thread's side: HostEvent records, the handling of each
// event kind with a fake host behind the two callbacks, the reply-block
// rules, and replies and connection acknowledgements as the stand-in runtime
// receives them.
#include "host/client_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/async_test_util.h"

#include "host/records.h"
#include "platform/heap.h"
#include "support/log_capture.h"
#include "support/log_test_support.h"
#include "support/mp_bytes.h"
#include "support/stand_in_runtime.h"

namespace tarvelo {
namespace {

using json = nlohmann::json;
using mpb::arr;
using mpb::Bytes;
using mpb::f;
using mpb::raw;
using mpb::str;
using mpb::t;
using tarvelo::testing::StandInRuntime;

// Gets the exact bytes the host would receive for an event. HostEvent::encode hands back a buffer
// from platform::heap_alloc, so it is copied into Bytes and then freed with the matching
// platform::heap_free. That keeps the comparisons in the tests working on ordinary vectors and
// leaves nothing allocated.
Bytes bytes_of(const HostEvent& event) {
    const auto encoded = HostEvent::encode(event);
    Bytes out(encoded.data, encoded.data + encoded.len);
    platform::heap_free(encoded.data);
    return out;
}

// The record of an event that carries no endpoint: an array of five empty strings in the endpoint
// slot. The hand-built bytes of the first record test take this same form.
Bytes five_empty() { return arr(str(""), str(""), str(""), str(""), str("")); }

// ---- records ---------------------------------------------------------------------

TEST(HostEventRecord, AdapterDisconnectedIsSevenFieldsMostlyEmpty) {
    // Only the type is set. Every other field keeps its default, and the record still has all
    // seven slots.
    HostEvent event;
    event.event_type = "AdapterDisconnected";
    // Built by hand rather than with the mpb helpers, so that the wire form itself is pinned down.
    // The later tests build the same record as arr(str("AdapterDisconnected"), five_empty(), four
    // str(""), f()), and the bytes below follow that shape piece by piece.
    Bytes expected{0x97, 0xb3};
    for (char c : std::string("AdapterDisconnected")) expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(0x95);
    for (int i = 0; i < 5 + 4; ++i) expected.push_back(0xa0);
    // The null-payload flag is false for a default event, even though its payload text is empty.
    expected.push_back(0xc2);
    EXPECT_EQ(bytes_of(event), expected);
}

// HostEvent::make turns the payload and the correlation into compact JSON texts, and sets
// is_null_payload only when the payload is JSON null.
TEST(HostEventRecord, ChannelMessageCarriesCompactJsonTexts) {
    const EndpointId sender{"u", "n", "cn", "ci", "e"};
    struct Case {
        json payload;
        json correlation;
        std::string payload_json;
        std::string correlation_json;
        bool is_null;
    };
    const std::string long_text(40, 'x');
    for (const auto& c : {
             // A default json is null: both texts become "null" and the flag is set. In the next
             // case the object comes out with its keys in order ("a" before "b") and with no
             // spaces, whatever order it was written in.
             Case{json(), json(), "null", "null", true},
             Case{json{{"b", 1}, {"a", {true, nullptr, 1.5}}}, json{{"action", "r"}}, R"({"a":[true,null,1.5],"b":1})",
                  R"({"action":"r"})", false},
             Case{json(long_text), json(-3), "\"" + long_text + "\"", "-3", false},
             Case{json::object(), json::array(), "{}", "[]", false},
         }) {
        // The same sender and names are used each time, so only the two JSON slots and the flag
        // change from case to case.
        const HostEvent event = HostEvent::make("ChannelMessage", sender, "chan", "act", c.payload, c.correlation);
        EXPECT_EQ(event.payload_json, c.payload_json);
        EXPECT_EQ(event.correlation_json, c.correlation_json);
        EXPECT_EQ(event.is_null_payload, c.is_null);
        // The record keeps its order: type, sender endpoint (five strings), channel, action,
        // payload text, correlation text, null flag.
        EXPECT_EQ(bytes_of(event), arr(str("ChannelMessage"), arr(str("u"), str("n"), str("cn"), str("ci"), str("e")),
                                       str("chan"), str("act"), str(c.payload_json), str(c.correlation_json),
                                       c.is_null ? t() : f()))
            << c.payload_json;
    }
    // 42 bytes of payload text: a str8 header.
    const auto bytes = bytes_of(HostEvent::make("ChannelMessage", sender, "chan", "act", json(long_text), json()));
    // Only the long case's payload text is 40 characters plus two quotes. Every other string here
    // is short enough for the one-byte string header, so exactly one str8 header byte appears in
    // the record.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), std::uint8_t{0xd9}), 1);
}

// ---- a fake host behind the two C callbacks ---------------------------------------------

struct FakeHost {
    // One EventCallback invocation, as the fake host saw it.
    struct Call {
        // A copy of the record. The original is freed inside the callback itself.
        Bytes record;
        // Checked against the fixture's kRuntimePtr, to show the value is passed through
        // unchanged.
        std::uint64_t runtime_ptr = 0;
        // Lets the loop tests check that every callback ran on the client thread.
        std::thread::id thread;
        bool adapter_lock_free = false;  // only looked at with `adapter` set
    };

    // Guards calls and released. The client thread writes them while the test thread waits on
    // changed.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    std::vector<const void*> released;
    // What EventCallback returns for each record; null when empty.
    std::function<const void*(const Bytes&)> answer;
    // When set, each EventCallback tries the adapter lock (and lets it go).
    LockedAdapter* adapter = nullptr;
    // ReleaseCallback zeroes this many bytes at the pointer it gets back, as
    // a host that reuses the block may: whatever was still to be read of it
    // is gone.
    std::size_t scribble = 0;

    // The callbacks are plain function pointers and can carry no state, so they find the fixture's
    // host through this static. The fixture sets it in its constructor and clears it in its
    // destructor.
    static FakeHost*& current() {
        static FakeHost* host = nullptr;
        return host;
    }
    // Copies the record first, because the host owns it and frees it next. Only then does it probe
    // the adapter lock and pick an answer.
    static const void* on_event(const std::uint8_t* record, std::uint32_t length, std::uint64_t runtime_ptr) {
        FakeHost& h = *current();
        Bytes copy(record, record + length);
        // The record is the host's to free.
        platform::heap_free(const_cast<std::uint8_t*>(record));
        bool lock_free = false;
        // try_lock succeeds only if nobody holds the lock right now. It is released at once so
        // that the client thread is never blocked by the probe.
        if (h.adapter != nullptr && h.adapter->lock.try_lock()) {
            lock_free = true;
            h.adapter->lock.unlock();
        }
        // The answer is computed before the call is recorded. A test waiting on calls therefore
        // sees a call only once its reply pointer is already decided.
        const void* reply = h.answer ? h.answer(copy) : nullptr;
        {
            // Recorded under the mutex and notified afterwards.
            // TheHostIsCalledWithoutTheAdapterLock waits on changed for the third call.
            std::lock_guard lock(h.mutex);
            h.calls.push_back({std::move(copy), runtime_ptr, std::this_thread::get_id(), lock_free});
        }
        h.changed.notify_all();
        return reply;
    }
    // Records every pointer handed back, null included. The tests compare this list to tell
    // whether a release happened and which block it named.
    static void on_release(const void* pointer) {
        FakeHost& h = *current();
        // With scribble set, the block is wiped when it is released. A reply that was still being
        // read after release would then see a zero length.
        if (pointer != nullptr && h.scribble != 0) std::memset(const_cast<void*>(pointer), 0, h.scribble);
        {
            std::lock_guard lock(h.mutex);
            h.released.push_back(pointer);
        }
        h.changed.notify_all();
    }
};

// A reply block: little-endian length, then the response.
Bytes reply_block(const Bytes& response) {
    // For a 3-byte response, the block is 03 followed by seven zero bytes, and then the three
    // response bytes.
    Bytes out;
    // Byte i takes bits 8i to 8i+7 of the size, which puts the lowest byte first.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(response.size() >> (8 * i)));
    out.insert(out.end(), response.begin(), response.end());
    return out;
}

using log::test::count_lines;
using log::test::has_line;

// A connected adapter, its runtime and a client context on the fake host.
class AdapterClient : public ::testing::Test {
protected:
    // An arbitrary, recognisable value. The client context passes it to each EventCallback, and
    // the tests compare it there.
    static constexpr std::uint64_t kRuntimePtr = 0xfeedface12345678ull;

    // The host pointer is set before any callback can run. The adapter is built but not connected
    // yet; SetUp connects it.
    AdapterClient() {
        FakeHost::current() = &host_;
        server_.set_token_file(dir_.file("token"));
        async::ExecutorOptions options;
        options.workers = 2;
        runtime_ = std::shared_ptr<async::Executor>(std::move(async::Executor::create(options)).value());
        RuntimeOptions o;
        o.uuid = "client-test";
        o.host = "127.0.0.1";
        o.port = server_.port();
        locked_ = std::make_shared<LockedAdapter>(o);
        // The context holds the executor, the locked adapter and both callbacks, the same things
        // adapter_client_loop and handle_adapter_event use in the tests.
        context_ = AdapterClientContext{runtime_, locked_, &FakeHost::on_event, &FakeHost::on_release, kRuntimePtr};
    }
    // The executor stops first, so that no task still touches the adapter or the callbacks. After
    // that the context drops its shared references, then the adapter goes, then the host pointer
    // is cleared.
    ~AdapterClient() override {
        runtime_->shutdown();
        context_ = AdapterClientContext{};
        locked_.reset();
        FakeHost::current() = nullptr;
    }

    // Connecting puts four frames on the runtime's side. seen_ starts after them, so that sent()
    // reports only what a test causes.
    void SetUp() override {
        auto connected = runtime_->block_on(locked_->adapter.connect());
        ASSERT_TRUE(connected.ok());
        ASSERT_TRUE(server_.wait_for_frames(4));
        seen_ = 4;
        // AdapterConnected, once the read loop has queued it.
        for (;;) {
            // The connect queues AdapterConnected. It is taken off the queue here, so that each
            // test starts with an empty queue.
            if (auto e = locked_->adapter.event_receiver.try_pop()) {
                ASSERT_EQ(e->debug(), "AdapterConnected");
                break;
            }
            std::this_thread::yield();
        }
    }

    // Pushes straight into the queue the read loop feeds. Events reach the client side without
    // going through the socket.
    void queue(AdapterEvent event) { ASSERT_TRUE(locked_->adapter.pending_acks->state.event_sender.push(std::move(event))); }

    // Every frame that reached the runtime since the last call. A marker
    // goes out last; frames of one connection arrive in order, so
    // anything sent before it has arrived once the marker has.
    std::vector<json> sent() {
        // Sent through the same connection as everything else, so the marker cannot overtake an
        // earlier frame.
        runtime_->block_on(send_action(locked_->adapter.connection, "marker", json::object()));
        std::vector<json> out;
        // n counts frames from one, while texts() counts from zero. The marker itself is never
        // returned, and seen_ moves past it.
        for (std::size_t n = seen_ + 1;; ++n) {
            if (!server_.wait_for_frames(n)) {
                ADD_FAILURE() << "the marker never arrived";
                return out;
            }
            json frame = json::parse(server_.texts()[n - 1]);
            if (frame["action"] == "marker") {
                seen_ = n;
                return out;
            }
            out.push_back(std::move(frame));
        }
    }

    // Reduces the mapped events to their kind names, so that a whole drain can be compared in one
    // EXPECT.
    std::vector<std::string> handled_names(const std::vector<AdapterEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(e.name());
        return out;
    }

    log::test::TempDir dir_;
    StandInRuntime server_;
    FakeHost host_;
    std::shared_ptr<async::Executor> runtime_;
    std::shared_ptr<LockedAdapter> locked_;
    AdapterClientContext context_;
    // The number of frames the runtime has received that sent() has already looked at.
    std::size_t seen_ = 0;
};

// The log target that the channel-side warnings of the drain test are written to.
constexpr const char* kChannelsTarget = "tarvelo_adapter::channels";
const EndpointId kSender{"su", "sn", "scn", "sci", "se"};
// The reply is built from this: its action, and its payload with a "result" added next to
// "success" (see the check below).
const json kCorrelation = {{"action", "reply-to-sender"}, {"payload", {{"id", 7}, {"payload", {{"success", true}}}}}};

// ---- delivery with reply -----------------------------------------------------------------

struct ReplyCase {
    // The test's name suffix, printed through PrintTo.
    const char* name;
    // True for ChannelProviderMessage, false for ChannelMessage. The two differ in wording and in
    // whether the error flag counts.
    bool provider;
    // The response array is a text followed by two flags: the first flag marks null, the second
    // marks an error (compare null_wins_over_error with client_null).
    std::optional<Bytes> response;  // none: the callback returns null
    std::optional<json> reply;      // none: nothing goes back
    std::string level;              // of the one line the case logs, empty for none
    std::string line;
};
// Keeps the test names that ctest lists short.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReplyCase> reply_cases() {
    // The expected text is taken from the decoder itself for the same one-byte input, so the case
    // does not fix its wording.
    const std::string bad = mp::decode_message<ChannelMessageResponse>(raw({0xc1}).data(), 1).error().display();
    const std::string empty_client =
        "Empty string (invalid JSON) returned from channel provider 'chan'. Assuming an empty response (null ptr is "
        "preferred).";
    const std::string empty_provider =
        "Empty string (invalid JSON) returned by the channel provider 'chan'. Assuming an empty response (null ptr is "
        "preferred).";
    // Taken together, the cases show the following. A provider's error flag sends nothing and is
    // logged with the trimmed text. A client ignores the flag. The null flag outweighs both the
    // error flag and the text. Blank text becomes a null reply with a warning. Invalid JSON, a
    // null pointer or an unreadable block send nothing and log an error.
    return {
        {"provider_value", true, arr(str(" 42 "), f(), f()), json(42), "", ""},
        {"provider_error", true, arr(str(" 42 \n"), f(), t()), std::nullopt, "ERROR",
         "Error occurred invoking callback for channel provider 'chan': 42"},
        {"client_ignores_error", false, arr(str(" 42 "), f(), t()), json(42), "", ""},
        {"null_wins_over_error", true, arr(str("{"), t(), t()), json(), "", ""},
        {"client_null", false, arr(str("[1]"), t(), f()), json(), "", ""},
        {"client_empty", false, arr(str(""), f(), f()), json(), "WARN", empty_client},
        {"provider_unicode_blank", true, arr(str(" \t\xe3\x80\x80"), f(), f()), json(), "WARN", empty_provider},
        {"provider_invalid", true, arr(str("{"), f(), f()), std::nullopt, "ERROR",
         "Invalid JSON returned by the channel provider 'chan', this will not be sent to the client."},
        {"client_invalid", false, arr(str("{"), f(), f()), std::nullopt, "ERROR",
         "Invalid JSON returned by the channel client, this will not be sent to the provider 'chan'."},
        {"client_object", false, arr(str("{\"b\":[1,2],\"a\":null}"), f(), f()), json{{"a", nullptr}, {"b", {1, 2}}},
         "", ""},
        {"null_pointer", true, std::nullopt, std::nullopt, "ERROR",
         "Unknown error occurred when invoking callback for channel provider 'chan'"},
        {"unreadable", false, raw({0xc1}), std::nullopt, "ERROR", "Could not deserialize response: " + bad},
    };
}

// Each ReplyCase runs on a freshly connected fixture of its own.
class ReplyRules : public AdapterClient, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyRules, SendsAtMostOneReply) {
    const ReplyCase& c = GetParam();
    log::testing::Capture capture(dir_.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");

    // Unaligned on purpose: the block starts one byte into the buffer.
    Bytes buffer{0xee};
    if (c.response) {
        const Bytes block = reply_block(*c.response);
        buffer.insert(buffer.end(), block.begin(), block.end());
        // Read after release, the block would say nothing (length 0).
        host_.scribble = block.size();
    }
    // With no response, the callback returns null; that is the null_pointer case.
    const void* returned = c.response ? static_cast<const void*>(buffer.data() + 1) : nullptr;
    host_.answer = [&](const Bytes&) { return returned; };

    AdapterEvent event;
    if (c.provider)
        event = AdapterEvent::ChannelProviderMessage{kSender, "chan", "act", json{{"q", 1}}, kCorrelation};
    else
        event = AdapterEvent::ChannelMessage{kSender, "chan", "act", json{{"q", 1}}, kCorrelation};
    // True means the loop goes on. Only AdapterDisconnected makes it false (see the next test).
    EXPECT_TRUE(handle_adapter_event(context_, std::move(event)));

    ASSERT_EQ(host_.calls.size(), 1u);
    EXPECT_EQ(host_.calls[0].runtime_ptr, kRuntimePtr);
    // The payload {"q":1} is not null, so the flag is false whatever the case.
    EXPECT_EQ(host_.calls[0].record,
              arr(str(c.provider ? "ChannelProviderMessage" : "ChannelMessage"),
                  arr(str("su"), str("sn"), str("scn"), str("sci"), str("se")), str("chan"), str("act"),
                  str("{\"q\":1}"), str(kCorrelation.dump()), f()));
    // Released after reading, and only when there was something to release.
    EXPECT_EQ(host_.released, c.response ? std::vector<const void*>{returned} : std::vector<const void*>{});

    const auto frames = sent();
    // At most one frame may follow: the reply built from kCorrelation, or nothing.
    if (c.reply) {
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0]["action"], "reply-to-sender");
        EXPECT_EQ(frames[0]["payload"], (json{{"id", 7}, {"payload", {{"result", *c.reply}, {"success", true}}}}));
    } else {
        EXPECT_TRUE(frames.empty()) << frames.size();
    }

    // Each case logs either nothing or exactly one line on the client target. The count rules out
    // a second line, such as one warning plus one error.
    const auto lines = capture.file_lines();
    if (c.level.empty()) {
        EXPECT_EQ(count_lines(lines, kAdapterClientTarget), 0u);
    } else {
        EXPECT_EQ(count_lines(lines, kAdapterClientTarget), 1u);
        EXPECT_TRUE(has_line(lines, c.level, kAdapterClientTarget, c.line)) << c.line;
    }
}

// The parameter's name is used as the test name, so the listed tests read like the cases.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyRules, ::testing::ValuesIn(reply_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- delivery without reply and the events that reach nobody ---------------------------------

TEST_F(AdapterClient, EventsWithoutReplyAreReleasedWhateverTheCallbackReturns) {
    log::testing::Capture capture(dir_.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");
    // A static, so that its address stays the same and can be compared in released.
    static const int token = 0;
    int calls = 0;
    // Null for the first record, a pointer of the host's for the others.
    host_.answer = [&](const Bytes&) -> const void* { return calls++ == 0 ? nullptr : &token; };

    const EndpointId client{"cu", "cn", "ccn", "cci", "ce"};
    const EndpointId provider{"pu", "pn", "pcn", "pci", "pe"};
    // The provider identity given here does not appear in the record: the endpoint slot stays
    // empty and only the channel name is filled.
    EXPECT_TRUE(handle_adapter_event(context_, AdapterEvent::ChannelDisconnected{"gone", provider}));
    EXPECT_TRUE(handle_adapter_event(context_, AdapterEvent::ProviderClientConnected{"prov", client}));
    EXPECT_TRUE(handle_adapter_event(context_, AdapterEvent::ProviderClientDisconnected{"prov", client}));
    // Ending the connection is delivered to the host as well, but the false return tells the loop
    // to stop.
    EXPECT_FALSE(handle_adapter_event(context_, AdapterEvent::AdapterDisconnected{}));

    const Bytes client_id = arr(str("cu"), str("cn"), str("ccn"), str("cci"), str("ce"));
    ASSERT_EQ(host_.calls.size(), 4u);
    EXPECT_EQ(host_.calls[0].record,
              arr(str("ChannelDisconnected"), five_empty(), str("gone"), str(""), str(""), str(""), f()));
    EXPECT_EQ(host_.calls[1].record,
              arr(str("ProviderClientConnected"), client_id, str("prov"), str(""), str(""), str(""), f()));
    EXPECT_EQ(host_.calls[2].record,
              arr(str("ProviderClientDisconnected"), client_id, str("prov"), str(""), str(""), str(""), f()));
    EXPECT_EQ(host_.calls[3].record,
              arr(str("AdapterDisconnected"), five_empty(), str(""), str(""), str(""), str(""), f()));
    for (const auto& call : host_.calls) EXPECT_EQ(call.runtime_ptr, kRuntimePtr);
    // Each of the four events releases exactly what its callback returned, in order.
    EXPECT_EQ(host_.released, (std::vector<const void*>{nullptr, &token, &token, &token}));
    // None of these events sends anything back to the runtime.
    EXPECT_TRUE(sent().empty());

    const auto lines = capture.file_lines();
    const std::string target = kAdapterClientTarget;
    EXPECT_TRUE(has_line(lines, "INFO", target, "Rececived ChannelDisconnected event gone"));
    EXPECT_TRUE(has_line(lines, "INFO", target, "Rececived ProviderClientConnected event " + client.debug()));
    EXPECT_TRUE(has_line(lines, "INFO", target, "Rececived ProviderClientDisconnected event " + client.debug()));
    EXPECT_TRUE(has_line(lines, "INFO", target, "Received 'disconnected' event from the runtime"));
}

// These kinds never reach EventCallback. Only the first three log a line on the client target;
// ChannelConnected logs none there, hence the count of 3.
TEST_F(AdapterClient, EventsNotMeantForTheHostAreOnlyLogged) {
    log::testing::Capture capture(dir_.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");
    const AdapterEvent::InternalChannelMessage internal{kSender, "chan", "cid", "act", json(1), json()};
    // The expected log text takes the event's own debug form, not a hand-written copy.
    const std::string internal_debug = AdapterEvent(internal).debug();
    EXPECT_TRUE(handle_adapter_event(context_, AdapterEvent::AdapterConnected{}));
    EXPECT_TRUE(handle_adapter_event(context_, AdapterEvent::None{}));
    EXPECT_TRUE(handle_adapter_event(context_, internal));
    EXPECT_TRUE(handle_adapter_event(context_, AdapterEvent::ChannelConnected{"opened", kSender}));
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_TRUE(host_.released.empty());
    EXPECT_TRUE(sent().empty());

    const auto lines = capture.file_lines();
    const std::string target = kAdapterClientTarget;
    EXPECT_TRUE(has_line(lines, "INFO", target, "Received 'connected' event from the runtime"));
    EXPECT_TRUE(has_line(lines, "INFO", target, "Unknown Tarvelo Adapter Event None"));
    EXPECT_TRUE(has_line(lines, "INFO", target, "Unknown Tarvelo Adapter Event " + internal_debug));
    EXPECT_EQ(count_lines(lines, target), 3u);
}

// ---- draining and mapping the queue ----------------------------------------------------------

TEST_F(AdapterClient, DrainMapsInQueueOrderAndAcknowledgesConnections) {
    // Five events go in and five mapped results come out, in queue order. The internal events and
    // ProviderClientDisconnected become None here.
    log::testing::Capture capture(dir_.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");
    const EndpointId client{"cu", "cn", "ccn", "cci", "ce"};
    const EndpointId provider{"pu", "pn", "prov", "pci", "pe"};
    queue(AdapterEvent::InternalChannelMessage{kSender, "lost", "cid", "act", json(1), json()});
    queue(AdapterEvent::InternalProviderClientConnected{"prov", client, provider,
                                                        json{{"action", "client-ack"}, {"payload", {{"k", 1}}}}});
    queue(AdapterEvent::ProviderClientDisconnected{"prov", client});
    queue(AdapterEvent::ChannelDisconnected{"c", provider});
    queue(AdapterEvent::ChannelProviderMessage{kSender, "c", "a", json(), json()});

    std::vector<AdapterEvent> events;
    {
        // Held while draining, as the client loop would hold it.
        auto guard = lock_adapter(*locked_);
        events = runtime_->block_on(process_channel_events(locked_->adapter));
    }
    EXPECT_EQ(handled_names(events), (std::vector<std::string>{"None", "None", "None", "ChannelDisconnected",
                                                               "ChannelProviderMessage"}));
    // A second drain finds nothing: the first took every queued event.
    EXPECT_TRUE(runtime_->block_on(process_channel_events(locked_->adapter)).empty());

    // The connection is acknowledged although no provider of this host has it.
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["action"], "client-ack");
    EXPECT_EQ(frames[0]["payload"], (json{{"k", 1}}));

    const auto lines = capture.file_lines();
    // The internal message for a channel this host does not know is dropped with a warning, not
    // passed on.
    EXPECT_TRUE(has_line(lines, "WARN", kChannelsTarget, "Received message for unknown channel: lost"));
    EXPECT_TRUE(has_line(lines, "WARN", kChannelsTarget,
                         "Client connected for unknown channel: prov - " + provider.debug()));
}

// ---- the loop -----------------------------------------------------------------------------------

TEST_F(AdapterClient, LoopEndsAfterDeliveringTheEndOfTheConnection) {
    // Queued before the thread starts, so it is the first record the host sees.
    queue(AdapterEvent::ChannelDisconnected{"first", {}});
    std::thread client([this] { adapter_client_loop(context_); });
    const auto client_id = client.get_id();
    // Queued before the read loop can queue the end of the connection.
    queue(AdapterEvent::ChannelDisconnected{"second", {}});
    // Ending the socket makes the read loop queue AdapterDisconnected. The loop delivers that last
    // and returns, which lets join finish.
    server_.close_socket();
    client.join();

    ASSERT_EQ(host_.calls.size(), 3u);
    EXPECT_EQ(host_.calls[0].record,
              arr(str("ChannelDisconnected"), five_empty(), str("first"), str(""), str(""), str(""), f()));
    EXPECT_EQ(host_.calls[1].record,
              arr(str("ChannelDisconnected"), five_empty(), str("second"), str(""), str(""), str(""), f()));
    EXPECT_EQ(host_.calls[2].record,
              arr(str("AdapterDisconnected"), five_empty(), str(""), str(""), str(""), str(""), f()));
    // Every callback ran on the client thread, never on an executor worker or the test thread.
    for (const auto& call : host_.calls) EXPECT_EQ(call.thread, client_id);
}

// Run on the test thread. It returns once the end of the connection has been delivered; "after" is
// never handed to the host.
TEST_F(AdapterClient, LoopDropsWhatFollowsTheEndOfTheConnectionInOnePass) {
    queue(AdapterEvent::ChannelDisconnected{"before", {}});
    queue(AdapterEvent::AdapterDisconnected{});
    queue(AdapterEvent::ChannelDisconnected{"after", {}});
    adapter_client_loop(context_);
    ASSERT_EQ(host_.calls.size(), 2u);
    // The first call is "before". The check on the second shows that the end of the connection was
    // the last event delivered.
    EXPECT_EQ(host_.calls[1].record,
              arr(str("AdapterDisconnected"), five_empty(), str(""), str(""), str(""), str(""), f()));
}

// The host may call the exports from its callback: the lock they take must be
// free while it runs, for events with and without a reply alike.
TEST_F(AdapterClient, TheHostIsCalledWithoutTheAdapterLock) {
    // Makes each callback probe the adapter lock.
    host_.adapter = locked_.get();
    queue(AdapterEvent::ChannelDisconnected{"gone", {}});
    queue(AdapterEvent::ChannelProviderMessage{kSender, "chan", "act", json(1), kCorrelation});
    queue(AdapterEvent::ChannelMessage{kSender, "chan", "act", json(2), kCorrelation});
    std::thread client([this] { adapter_client_loop(context_); });
    {
        std::unique_lock lock(host_.mutex);
        // The socket is closed only once the three queued events have all reached the host, so
        // that none of them races the end of the connection. The wait gives up after 30 seconds.
        host_.changed.wait_for(lock, std::chrono::seconds(30), [&] { return host_.calls.size() >= 3; });
    }
    server_.close_socket();
    client.join();

    // Three queued events plus AdapterDisconnected. Events with and without a reply all found the
    // lock free.
    ASSERT_EQ(host_.calls.size(), 4u);
    for (const auto& call : host_.calls) EXPECT_TRUE(call.adapter_lock_free) << call.record.size();
    // The lock is still usable afterwards: nothing was left held.
    EXPECT_TRUE(locked_->lock.try_lock());
    locked_->lock.unlock();
}

// A provider that a waiting connect asked for has opened: the client thread
// connects once more on the connector's behalf and fills its slot, which
// ends the wait. Nothing reaches the host.
TEST_F(AdapterClient, ChannelConnectedConnectsForThePendingConnector) {
    const EndpointId provider{"pu", "pn", "orders", "pci", "pe"};
    auto connects = std::make_shared<std::atomic<int>>(0);
    // The first connect-to-channel is refused. The second succeeds and returns the provider's
    // identity. The counter is shared so that the test can check how many connects were made.
    server_.set_handler([connects, provider](const json& frame) -> std::optional<json> {
        if (frame.value("action", "") != "connect-to-channel") return std::nullopt;
        const json payload = (*connects)++ == 0 ? json{{"success", false}, {"reason", "internal-nack"}}
                                                : json{{"success", true}, {"data", provider.to_json()}};
        // Answered as an ack carrying the request's messageId, which is how the connector matches
        // the reply to its request.
        return json{{"action", "ack"}, {"correlationId", frame.at("messageId")}, {"payload", payload}};
    });
    std::optional<ChannelConnector> connector;
    {
        auto guard = lock_adapter(*locked_);
        // Registered under the adapter lock, as connect-to-provider does.
        connector = runtime_->block_on(locked_->adapter.register_connector("orders"));
    }
    // As connect-to-provider does: the wait runs without the adapter lock.
    auto waiting = boost::asio::co_spawn(
        runtime_->executor(),
        [](ChannelConnector c) -> boost::asio::awaitable<std::optional<ChannelClientResult>> {
            // This first attempt gets the refusal. connect(true) then waits on the connector's ack
            // slot instead of failing.
            co_return co_await c.connect(true);
        }(*connector),
        boost::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polled until the wait is registered. A ChannelConnected queued before that could find no one
    // to fill.
    while (!connector->ack.state()->has_waiter() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(connector->ack.state()->has_waiter());

    queue(AdapterEvent::ChannelConnected{"orders", provider});
    // The loop handles ChannelConnected by connecting again and filling the slot, which ends the
    // wait above.
    std::thread client([this] { adapter_client_loop(context_); });
    const bool ended = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The socket is closed before the ASSERT, so that the client thread ends and can be joined
    // even when the wait failed.
    server_.close_socket();
    client.join();
    ASSERT_TRUE(ended) << "the waiting connect never ended";

    const auto connected = waiting.get();
    ASSERT_TRUE(connected.has_value());
    ASSERT_TRUE(connected->ok()) << connected->error().debug();
    EXPECT_EQ((*connected)->client_identity, provider);
    EXPECT_EQ((*connected)->provider_identity, provider);
    // One refused connect from the connector and one successful connect made by the client thread.
    EXPECT_EQ(connects->load(), 2);
    std::size_t connect_frames = 0;
    // Counted from the frames themselves, to confirm that the handler's counter matches what was
    // actually sent.
    for (const auto& text : server_.texts()) connect_frames += text.find("\"connect-to-channel\"") != std::string::npos;
    EXPECT_EQ(connect_frames, 2u);
    // ChannelConnected never reaches the host. The only record is the end of the connection after
    // the socket was closed.
    ASSERT_EQ(host_.calls.size(), 1u);
    EXPECT_EQ(host_.calls[0].record,
              arr(str("AdapterDisconnected"), five_empty(), str(""), str(""), str(""), str(""), f()));
    {
        auto guard = lock_adapter(*locked_);
        // The filled slot was taken out of the pending connectors, so a later ChannelConnected for
        // "orders" finds nothing to do.
        EXPECT_TRUE(locked_->adapter.channels.pending_connectors->state.empty());
    }
}

// lock_adapter blocks the calling thread, so on an executor worker it throws instead. The
// coroutine returns the exception's text so that the test can compare it.
TEST_F(AdapterClient, AdapterLockRefusesRuntimeWorkers) {
    auto text = async_test::on_worker(*runtime_, [](LockedAdapter& locked) -> boost::asio::awaitable<std::string> {
        try {
            auto guard = lock_adapter(locked);
            co_return std::string("locked");
        } catch (const std::exception& e) {
            co_return std::string(e.what());
        }
    }(*locked_));
    EXPECT_EQ(text,
              "Cannot block the current thread from within a runtime. This happens because a function attempted to "
              "block the current thread while the thread is being used to drive asynchronous tasks.");
}

}  // namespace
}  // namespace tarvelo
