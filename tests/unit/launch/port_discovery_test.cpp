// What the discovery window does with its messages, the channel to connect,
// and connect's wait for the port; without a real window.
#include "launch/port_discovery.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launch/port_choice.h"
#include "support/io_runner.h"
#include "support/kzl_test_support.h"
#include "support/log_capture.h"
#include "support/log_test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/discovery_credentials.h"
#endif

namespace tarvelo {
namespace {

using testing::IoRunner;

// UTF-16LE bytes of UTF-8 `text` (ASCII and a few others suffice here),
// with the terminating NUL when asked.
std::string utf16le(const std::u16string& text, bool nul = true) {
    // Each char16_t code unit becomes two bytes, low byte first, so '{' (0x007B) becomes the bytes
    // 0x7B then 0x00; a character outside the BMP, such as the emoji below, arrives as two
    // surrogate units and so as four bytes.
    std::string out;
    for (const char16_t u : text) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    // The terminator is one whole code unit, so it takes two zero bytes: the 13 units of
    // {"port":9696} plus this NUL give the 28 bytes asserted below.
    if (nul) out.append(2, '\0');
    return out;
}

// Hands a byte string to the parser as a pointer and a byte count, the way the window receives the
// data and cbData of a copy-data message.
Result<std::uint64_t, std::string> read(const std::string& bytes) {
    return read_port_discovery_data(bytes.data(), bytes.size());
}

TEST(PortDiscoveryData, PortsThatAreRead) {
    struct Case {
        std::string bytes;
        std::uint64_t port;
    };
    const std::string port_9696 = utf16le(u"{\"port\":9696}");
    // Pins the layout that the 26-byte cut in the next test depends on: 26 bytes are exactly the
    // 13 units with the terminator left off.
    ASSERT_EQ(port_9696.size(), 28u);
    for (const auto& c : {
             Case{port_9696, 9696},
             Case{port_9696 + "x", 9696},  // an odd byte is ignored
             Case{utf16le(u"{\"port\":4294967297}"), 4294967297u},
             Case{utf16le(u"{\"port\":18446744073709551615}"), 18446744073709551615u},
             Case{utf16le(u" \r\n\t{\"other\":[1,{\"port\":2}],\"port\":0} \n"), 0},
             Case{utf16le(u"{\"port\":7,\"name\":\"\U0001F600\"}"), 7},
             Case{utf16le(u"{\"port\":5}") + utf16le(u"garbage after the NUL", false), 5},
         }) {
        // The cases show that reading stops at the first NUL unit and ignores an odd final byte.
        // The whole 64-bit value comes back, so 4294967297 is not cut down here. Only the
        // top-level "port" member counts, so the nested "port":2 is skipped and 0 is read.
        const auto port = read(c.bytes);
        ASSERT_TRUE(port.ok()) << port.error();
        EXPECT_EQ(*port, c.port);
    }
}

TEST(PortDiscoveryData, TextsThatHoldNoPort) {
    struct Case {
        std::string bytes;
        std::string reason;
    };
    const std::string port_9696 = utf16le(u"{\"port\":9696}");
    for (const auto& c : {
             // cbData without the NUL: the closing brace is what gets dropped.
             Case{port_9696.substr(0, 26), "EOF while parsing an object at line 1 column 12"},
             Case{"", "EOF while parsing a value at line 1 column 0"},
             Case{std::string(1, '{'), "EOF while parsing a value at line 1 column 0"},
             Case{utf16le(u"not json"), "expected value at line 1 column 2"},
             Case{utf16le(u"{\"port\":1}x"), "trailing characters at line 1 column 11"},
             Case{utf16le(u"{\"port\":1,\"port\"}"), "expected `:` at line 1 column 17"},
             Case{utf16le(u"{}"), "missing field `port`"},
             Case{utf16le(u"[9696]"), "expected an object with a member \"port\""},
             Case{utf16le(u"9696"), "expected an object with a member \"port\""},
             Case{utf16le(u"{\"port\":-1}"), "invalid port -1, expected an integer from 0 to 18446744073709551615"},
             Case{utf16le(u"{\"port\":96.5}"),
                  "invalid port 96.5, expected an integer from 0 to 18446744073709551615"},
             Case{utf16le(u"{\"port\":\"9696\"}"),
                  "invalid port \"9696\", expected an integer from 0 to 18446744073709551615"},
             Case{utf16le(u"{\"port\":18446744073709551616}"),
                  "invalid port 1.8446744073709552e+19, expected an integer from 0 to 18446744073709551615"},
             Case{utf16le(u"{\"port\":null}"),
                  "invalid port null, expected an integer from 0 to 18446744073709551615"},
             // A lone surrogate (here a high one before the closing brace).
             Case{utf16le(u"{\"port\":1\xD800}"), "invalid utf-16: lone surrogate found"},
             Case{utf16le(u"{\"port\":1}\xDC00"), "invalid utf-16: lone surrogate found"},
         }) {
        const auto port = read(c.bytes);
        // On an unexpected success the stream prints the port that was read, so the failure
        // message shows what the parser took from the text.
        ASSERT_FALSE(port.ok()) << *port;
        EXPECT_EQ(port.error(), c.reason);
    }
    // No data at all reads as empty text, whatever cbData says.
    const auto none = read_port_discovery_data(nullptr, 28);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "EOF while parsing a value at line 1 column 0");
}

// ---- the window's state --------------------------------------------------------

class WindowState : public ::testing::Test {
protected:
    // Reads back the lines of the file output that the capture installed for this test.
    std::vector<std::string> lines() const { return capture_.file_lines(); }
    std::size_t decode_errors() const {
        // Counts only decode failures under the window's target, so the test can check that one
        // bad message gave exactly one error line.
        return kzl_test::count_log_lines_starting(lines(), kPortDiscoveryWindowTarget,
                                                  "Could not decode port discovery message: ");
    }

    log::test::TempDir dir_;
    // Sets the filter to "info", so the ERROR and WARN lines that the window writes are kept.
    log::testing::Capture capture_{dir_.str(), std::string("info")};
    IoRunner io_{1};
};

TEST_F(WindowState, SendsWhatConnectNeedsAndLogsWhatItCannotUse) {
    auto [sender, receiver] = bounded_channel<PortDiscoveryMessage>(kPortChannelCapacity);
    PortDiscoveryWindowState state(sender);
    // The state holds its own copy of the sender. Dropping this one leaves the state's copy as the
    // only sender, so releasing it at the end closes the channel and ends the receive loop below.
    sender.release();
    const std::string port = utf16le(u"{\"port\":9696}");
    // The same 26-byte cut as in the parser test, so decoding it fails at column 12.
    const std::string bad = utf16le(u"{\"port\":9696}").substr(0, 26);

    // Every WM_COPYDATA ends the window, whether or not it held a port.
    EXPECT_FALSE(state.handle_message(platform::kWmCreate, nullptr, 0));
    EXPECT_TRUE(state.handle_message(platform::kWmCopyData, bad.data(), bad.size()));
    EXPECT_TRUE(state.handle_message(platform::kWmCopyData, port.data(), port.size()));
    EXPECT_FALSE(state.handle_message(0x0024 /* WM_GETMINMAXINFO */, nullptr, 0));
    // A dropped message still sends a no-port message, which is the third entry expected below,
    // and it also logs a warning with the reason it is given.
    state.message_dropped("sent by uid 65534");
    // Now no sender is left, so recv yields nullopt once the three queued messages have been
    // taken.
    state.sender.release();

    std::vector<PortDiscoveryMessage> got;
    while (auto m = io_.run(receiver.recv())) got.push_back(*m);
    // One entry for each copy-data message, in order (a failed decode gives {nullopt, false}),
    // then the drop; the create message and the unrelated message add nothing.
    EXPECT_EQ(got, (std::vector<PortDiscoveryMessage>{{std::nullopt, false}, {9696, true}, {std::nullopt, false}}));
    EXPECT_EQ(decode_errors(), 1u);
    EXPECT_TRUE(log::test::has_line(lines(), "ERROR", kPortDiscoveryWindowTarget,
                                    "Could not decode port discovery message: EOF while parsing an object at "
                                    "line 1 column 12"));
    EXPECT_TRUE(log::test::has_line(lines(), "WARN", kPortDiscoveryWindowTarget,
                                    "Dropped a port discovery message from another user: sent by uid 65534"));
}

TEST_F(WindowState, APortAfterConnectStoppedListeningIsLoggedAsChannelClosed) {
    auto [sender, receiver] = bounded_channel<PortDiscoveryMessage>(kPortChannelCapacity);
    // The state gets the only sender, so closing the receiver leaves the send with nowhere to
    // deliver.
    PortDiscoveryWindowState state(std::move(sender));
    receiver.close();
    const std::string port = utf16le(u"{\"port\":1}");
    // The port is valid, but the send fails because the channel is closed. The message still
    // returns true and is logged as an error instead of being lost without a trace.
    EXPECT_TRUE(state.handle_message(platform::kWmCopyData, port.data(), port.size()));
    EXPECT_FALSE(state.handle_message(platform::kWmCreate, nullptr, 0));  // ignored
    EXPECT_TRUE(log::test::has_line(lines(), "ERROR", kPortDiscoveryWindowTarget,
                                    "Could not send discovered port to adapter client: channel closed"));
}

#ifndef _WIN32
// ---- who sent a datagram (Linux) ------------------------------------------------

// A received message's control data as the kernel lays it out.
class ControlData {
public:
    // Each entry takes CMSG_SPACE bytes, which includes padding so that the next header stays
    // aligned. cmsg_len holds the unpadded CMSG_LEN, so a reader sees how much data was really
    // given; the partial-credentials case depends on this.
    void add(int type, const void* data, std::size_t size) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + CMSG_SPACE(size));
        auto* c = reinterpret_cast<cmsghdr*>(bytes_.data() + at);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = type;
        c->cmsg_len = CMSG_LEN(size);
        std::memcpy(CMSG_DATA(c), data, size);
    }
    // Fills in only the control fields and the flags. Call it after the last add, because a later
    // resize can move bytes_ and leave msg_control pointing at freed memory.
    msghdr message(int flags = 0) {
        msghdr m{};
        // A message with no control data gets a null pointer and a length of zero, as after a
        // receive that carried none.
        m.msg_control = bytes_.empty() ? nullptr : bytes_.data();
        m.msg_controllen = bytes_.size();
        m.msg_flags = flags;
        return m;
    }

private:
    // Its heap block is aligned enough for cmsghdr.
    std::vector<unsigned char> bytes_;
};

TEST(DiscoverySender, TheUserIdComesOnlyFromCompleteCredentials) {
    // Credentials for this process with user and group 65534, so a non-null result can only come
    // from these bytes.
    const ucred other{::getpid(), 65534, 65534};
    {
        ControlData none;
        auto m = none.message();
        EXPECT_EQ(platform::sender_uid(m), std::nullopt);
    }
    {
        ControlData credentials;
        credentials.add(SCM_CREDENTIALS, &other, sizeof(other));
        auto m = credentials.message();
        EXPECT_EQ(platform::sender_uid(m), std::optional<uid_t>(65534));
        // Same bytes, but with MSG_CTRUNC set the control data counts as cut off, so the
        // credentials are not trusted and nullopt comes back.
        auto cut = credentials.message(MSG_CTRUNC);
        EXPECT_EQ(platform::sender_uid(cut), std::nullopt) << "control data cut short";
    }
    {
        // Too short to hold a whole ucred.
        ControlData partial;
        // cmsg_len is now four bytes short of a ucred, so a reader must reject the entry and not
        // read past it.
        partial.add(SCM_CREDENTIALS, &other, sizeof(other) - 4);
        auto m = partial.message();
        EXPECT_EQ(platform::sender_uid(m), std::nullopt);
    }
    {
        // Descriptors passed along are not kept open.
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        ::close(pipe_fds[1]);
        ControlData rights;
        rights.add(SCM_RIGHTS, &pipe_fds[0], sizeof(int));
        rights.add(SCM_CREDENTIALS, &other, sizeof(other));
        auto m = rights.message();
        EXPECT_EQ(platform::sender_uid(m), std::optional<uid_t>(65534));
        // The test never closes pipe_fds[0], so EBADF here shows that sender_uid closed the
        // descriptor it found in the control data.
        EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
    }
}
#endif

// ---- the channel ----------------------------------------------------------------

TEST(PortChannel, InOrderAndClosedOnceEverySenderIsGone) {
    IoRunner io(1);
    auto [sender, receiver] = bounded_channel<int>(2);
    // Three items through room for two: the third waits until one is taken.
    std::thread producer([s = std::move(sender)]() mutable {
        // With a capacity of 2, the third send blocks until the first recv frees a slot.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.send(i).ok());
    });
    EXPECT_EQ(io.run(receiver.recv()), 0);
    EXPECT_EQ(io.run(receiver.recv()), 1);
    EXPECT_EQ(io.run(receiver.recv()), 2);
    producer.join();
    // After join no sender is left and the queue is empty, so recv reports the end with nullopt.
    EXPECT_EQ(io.run(receiver.recv()), std::nullopt);
}

TEST(PortChannel, ASenderWaitingForRoomGivesUpWhenTheReceiverGoes) {
    auto [sender, receiver] = bounded_channel<int>(1);
    // The single slot is full, so the send in the thread has to wait.
    ASSERT_TRUE(sender.send(0).ok());
    std::thread producer([s = std::move(sender)]() mutable { EXPECT_FALSE(s.send(1).ok()); });
    // The close may happen before or after the thread starts waiting; either way its send must
    // fail.
    receiver.close();
    producer.join();  // would hang if the waiting sender were never woken
}

// ---- connect's wait ----------------------------------------------------------------

class PortWait : public ::testing::Test {
protected:
    RuntimeOptions options() const {
        RuntimeOptions o;
        o.port = 1234;
        // WindowClass mode makes connect wait for a discovered port rather than use the port 1234
        // set here.
        o.port_discovery_mode = PortDiscoveryMode::WindowClass;
        return o;
    }
    // The launcher counts its calls and returns the given outcome; the count is atomic so that the
    // test thread can read it after the wait.
    KzlLauncher counting_launcher(Result<std::monostate, std::string> outcome = std::monostate{}) {
        return [this, outcome](const RuntimeOptions&) {
            ++launches_;
            return outcome;
        };
    }

    log::test::TempDir dir_;
    log::testing::Capture capture_{dir_.str(), std::string("info")};
    IoRunner io_{2};
    std::atomic<int> launches_{0};
};

TEST_F(PortWait, LaunchesOnceHoweverManyMessagesCarryNoPort) {
    auto [sender, receiver] = bounded_channel<PortDiscoveryMessage>(kPortChannelCapacity);
    // More than the channel holds, on both sides of the launch.
    std::thread window([s = std::move(sender)]() mutable {
        // A default message carries no port. The window sends more of these than the channel
        // holds, so the sends block until the wait takes them.
        for (int i = 0; i < 25; ++i) (void)s.send({});
        (void)s.send({4294967297u, true});
        for (int i = 0; i < 3; ++i) (void)s.send({});
    });
    // The wait takes messages until one carries a port. Messages still queued after that are not
    // read.
    const auto port = io_.run(await_discovered_port(std::move(receiver), options(), counting_launcher()));
    window.join();
    ASSERT_TRUE(port.ok()) << port.error().text;
    // 4294967297 is 2^32 + 1, and keeping only its low 32 bits gives 1.
    EXPECT_EQ(*port, 1) << "the low 32 bits";
    EXPECT_EQ(launches_.load(), 1);
    EXPECT_TRUE(log::test::has_line(capture_.file_lines(), "INFO", kRuntimeConnectionTarget,
                                    "Discovered port from runtime: 1"));
}

TEST_F(PortWait, AWindowThatEndsWithoutAPortFailsTheWait) {
    auto [sender, receiver] = bounded_channel<PortDiscoveryMessage>(kPortChannelCapacity);
    // The one no-port message is sent, then the thread's sender is destroyed, so the channel
    // closes with no port having arrived.
    std::thread window([s = std::move(sender)]() mutable { (void)s.send({}); });
    const auto port = io_.run(await_discovered_port(std::move(receiver), options(), counting_launcher()));
    window.join();
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().text, kNoPortDiscovered);
    EXPECT_EQ(launches_.load(), 1);
}

TEST_F(PortWait, ALauncherFailureIsTheFailureAndStopsListening) {
    auto [sender, receiver] = bounded_channel<PortDiscoveryMessage>(kPortChannelCapacity);
    // This copy keeps the channel open, so the wait cannot end because the window went away; it
    // can only end because the launcher failed.
    PortSender window = sender;
    (void)sender.send({});
    const auto port = io_.run(
        await_discovered_port(std::move(receiver), options(), counting_launcher(Err(std::string("Could not launch KZL: x")))));
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().text, "Could not launch KZL: x");
    // The wait dropped its receiver when it returned, so a port that arrives late is refused.
    EXPECT_FALSE(window.send({7, true}).ok()) << "nobody listens any more";
}

TEST_F(PortWait, NoneModeTakesTheConfiguredPortAndStartsNothing) {
    auto o = options();
    o.port_discovery_mode = PortDiscoveryMode::None;
    o.port = 9696;
    // determine_port is the entry point that chooses between the modes. In None mode it returns
    // o.port, never launches, and logs where the port came from.
    const auto port = io_.run(determine_port(o, counting_launcher()));
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(*port, 9696);
    EXPECT_EQ(launches_.load(), 0);
    EXPECT_TRUE(log::test::has_line(capture_.file_lines(), "INFO", kRuntimeConnectionTarget,
                                    "Using manually configured port: 9696"));
}

}  // namespace
}  // namespace tarvelo
