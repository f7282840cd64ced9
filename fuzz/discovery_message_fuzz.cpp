// Feeds arbitrary bytes to the discovery window's handler as the data of one
// WM_COPYDATA (the input's length is cbData), after one other window message,
// and checks what reaches connect through the port channel: {none, false}
// for the other message, then {port, true} exactly when the data held a
// port, and the handler asking the window to end.
//
// Beyond crashes, sanitizer reports, leaks and hangs, a different outcome is
// a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "launch/port_discovery.h"
#include "log/install.h"

namespace {

using namespace tarvelo;
namespace asio = boost::asio;

volatile std::size_t g_sink;
void consume(std::string_view text) { g_sink = g_sink + text.size(); }

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "discovery_message_fuzz: %s\n", what);
    std::abort();
}

// Everything the channel holds until every sending end has gone.
asio::awaitable<std::vector<PortDiscoveryMessage>> drain(PortReceiver receiver) {
    std::vector<PortDiscoveryMessage> out;
    while (auto message = co_await receiver.recv()) out.push_back(*message);
    co_return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::Outputs outputs;
    outputs.console_filter = log::Filter::at_most(log::Level::Trace);
    outputs.console = [](std::string_view line) { consume(line); };
    if (auto failed = log::install(std::move(outputs))) finding(failed->c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;
    // cbData 0 comes with no data at all.
    const void* lp_data = size == 0 ? nullptr : data;

    const auto port = read_port_discovery_data(lp_data, size);
    if (!port) consume(port.error());

    auto [sender, receiver] = bounded_channel<PortDiscoveryMessage>(kPortChannelCapacity);
    {
        PortDiscoveryWindowState state(std::move(sender));
        if (state.handle_message(platform::kWmCreate, nullptr, 0)) finding("another message ended the window");
        if (!state.handle_message(platform::kWmCopyData, lp_data, size)) finding("WM_COPYDATA did not end the window");
    }

    std::optional<std::vector<PortDiscoveryMessage>> got;
    asio::co_spawn(io, drain(std::move(receiver)), [&](std::exception_ptr e, std::vector<PortDiscoveryMessage> v) {
        if (e) std::rethrow_exception(e);
        got.emplace(std::move(v));
    });
    io.restart();
    io.run();
    if (!got) finding("the channel did not close after the window's state went");

    std::vector<PortDiscoveryMessage> expected{PortDiscoveryMessage{}};
    if (port) expected.push_back(PortDiscoveryMessage{*port, true});
    if (*got != expected) finding("the channel did not receive what the data holds");
    return 0;
}
