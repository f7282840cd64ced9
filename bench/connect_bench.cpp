// Connecting and disconnecting through the loaded library, as a host does it,
// against the in-process stand-in runtime on 127.0.0.1:
//
//   ConnectDisconnect   one connect (runtime, WebSocket, authorization,
//                       subscriptions, client thread) and its disconnect,
//                       100 rounds: median and spread
//   IdleConnectionCpu   processor time the whole process uses while one
//                       connection sits idle for 10 s
//   IdleProcessCpu      the same without a connection, bare and with a
//                       thread that only sleeps 1 ms in a loop
//
// The library logs at error level here (TARVELO_VORN_LOG=error unless set) so
// that its console lines do not mix with the report, and into a temporary
// folder instead of the user's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "abi/library.h"
#include "support/mp_bytes.h"
#include "support/stand_in_runtime.h"

namespace {

using namespace mpb;

const host::Library& lib() {
    static host::Library library;
    return library;
}

tarvelo::testing::StandInRuntime& runtime() {
    static tarvelo::testing::StandInRuntime server;
    return server;
}

const void* on_event(const std::uint8_t* record, std::uint32_t length, std::uint64_t) {
    lib().deallocate(host::RawResult{record, length, 0, 0});
    return nullptr;
}
void on_release(const void*) {}

std::uint64_t connect() {
    const Bytes message =
        arr(arr(str("bench"), str(""), str("21.0"), str("127.0.0.1"), u(runtime().port()), str(""), u(0), nil(), u(0)),
            str("bench"), u(0));
    auto r = lib().connect(message, on_event, on_release);
    if (r.is_error != 0) {
        const std::string text = host::error_text(r);
        lib().deallocate(r);
        throw std::runtime_error("connect failed: " + text);
    }
    std::uint64_t handle = 0;
    if (r.data[0] < 0x80) {
        handle = r.data[0];
    } else {
        for (std::uint32_t i = 1; i < r.len; ++i) handle = (handle << 8) | r.data[i];
    }
    lib().deallocate(r);
    return handle;
}

void disconnect(std::uint64_t handle) {
    auto r = lib().call("d_tarvelo_disconnect", arr(u(handle)));
    const bool ok = r.is_error == 0;
    lib().deallocate(r);
    if (!ok) throw std::runtime_error("disconnect failed");
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void ConnectDisconnect(benchmark::State& state) {
    for (auto _ : state) disconnect(connect());
}
BENCHMARK(ConnectDisconnect)
    ->Iterations(1)
    ->Repetitions(100)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->ComputeStatistics("p90", [](const std::vector<double>& v) {
        auto sorted = v;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, sorted.size() * 9 / 10)];
    });

void IdleConnectionCpu(benchmark::State& state) {
    constexpr auto kIdle = std::chrono::seconds(10);
    double cpu = 0;
    for (auto _ : state) {
        const std::uint64_t handle = connect();
        // Let the connect's own work settle first.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double before = process_cpu_seconds();
        std::this_thread::sleep_for(kIdle);
        cpu = process_cpu_seconds() - before;
        disconnect(handle);
    }
    state.counters["cpu_ms_per_10s"] = cpu * 1000.0;
    state.counters["cpu_percent_of_one_core"] = cpu / std::chrono::duration<double>(kIdle).count() * 100.0;
}
BENCHMARK(IdleConnectionCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same measure without a connection, once with nothing running and once
// with a bare thread that sleeps 1 ms in a loop as the client thread does
// between passes: the floor that the polling itself costs on this machine.
void IdleProcessCpu(benchmark::State& state) {
    constexpr auto kIdle = std::chrono::seconds(10);
    double cpu = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::thread poller;
        if (state.range(0) != 0) {
            poller = std::thread([&] {
                while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        }
        const double before = process_cpu_seconds();
        std::this_thread::sleep_for(kIdle);
        cpu = process_cpu_seconds() - before;
        stop = true;
        if (poller.joinable()) poller.join();
    }
    state.counters["cpu_ms_per_10s"] = cpu * 1000.0;
    state.counters["cpu_percent_of_one_core"] = cpu / std::chrono::duration<double>(kIdle).count() * 100.0;
}
BENCHMARK(IdleProcessCpu)->ArgName("sleep_loop")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Before the first connect sets logging up.
    setenv("TARVELO_VORN_LOG", "error", 0);
    const auto data = std::filesystem::temp_directory_path() / ("tarvelo_bench_" + std::to_string(getpid()));
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    runtime();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    return 0;
}
