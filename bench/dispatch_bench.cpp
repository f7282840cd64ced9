// Channel dispatch, connecting and idling through the loaded library, as a
// host does them, against the runtime simulator on 127.0.0.1. One run prints
// every phase, then a summary table of the main figures with their units.
//
//   echo        a bare Beast WebSocket echo of a 100-byte text frame against
//               the bench's own server: one local WebSocket round trip at the
//               least
// Routed, the simulator in-process with a frame log:
//   dispatch    one d_tarvelo_channels_client_dispatch at a time from
//               connection B to the provider "bench" of connection A, whose
//               EventCallback answers every "ChannelProviderMessage" at once
//   threads     N host threads dispatching on B at once for a fixed time
//   sim only    two bare WebSocket peers playing provider and client against
//               the simulator, with a window of messages in flight: what the
//               simulator routes without the library
// At once, the simulator as a separate process with
// --ack-channel-messages-at-once, so that getrusage(RUSAGE_SELF) counts the
// host process alone:
//   sim round trip   a bare peer sends one frame at a time that the simulator
//               answers at once. Mainly a send-channel-message shaped as the
//               library's, of the same size: the simulator has no echo, and
//               this frame takes the very path (parse, the at-once decision,
//               the ack written) of the dispatches below, so the gap between
//               the two is the library's own. get-version, the least work the
//               simulator answers, is shown beside it.
//   dispatch    one dispatch at a time from connection C, acknowledged at once
//   threads     N host threads dispatching on C at once
//   connect     connect + disconnect through the exports, one after the other
//   idle        the process's CPU and context switches over a few seconds:
//               with no connection, with one that only connected, and with one
//               that created a provider, connected to a provider and (wait
//               false) to a channel that never opens, and dispatched a few
//               messages
//
// The routed dispatch phases split each round trip into legs, from the
// simulator's frame log and the provider's callback; the routed threads phase
// also shows how the messages bunch into passes of A's client thread. The at
// once phases give CPU time (user + system) and context switches (voluntary +
// involuntary) per operation: the host process's from getrusage before and
// after, the simulator process's from /proc (in 10 ms ticks). The bench's
// watchdog wakes 10 times a second in every figure; idling with no
// connection shows what that costs. Each phase also lists the processor time of its busy
// threads. The bench's own sockets (echo and peers) set TCP_NODELAY.
//
//   dispatch_bench [--rounds N] [--echo-rounds N] [--seconds S] [--threads N]
//                  [--connect-rounds N] [--idle-seconds S]
//
// A plain program, never run by ctest; about 30 s with the defaults. The
// library logs at error level (TARVELO_VORN_LOG=error unless set) into a
// temporary folder; the refused connect to the channel that never opens shows
// as one ERROR line.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "abi/library.h"
#include "runtime_sim/server.h"
#include "support/mp_bytes.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using tarvelo::runtime_sim::json;
using Clock = std::chrono::steady_clock;
using namespace mpb;

struct Settings {
    int echo_rounds = 20000;
    int rounds = 3000;
    double seconds = 3.0;
    int threads = 8;
    int connect_rounds = 100;
    double idle_seconds = 3.0;
    std::size_t payload_bytes = 100;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Spread {
    std::size_t n = 0;
    double median = 0, p99 = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v) {
    Spread s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        const auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
        return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
    };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.min = v.front();
    s.max = v.back();
    return s;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---------------------------------------------------------------------------
// A hang (a dispatch whose answer never comes) ends the run with a message
// instead of blocking it for good.

std::atomic<std::uint64_t> g_progress{0};
std::atomic<const char*> g_phase{nullptr};

void beat() { g_progress.fetch_add(1, std::memory_order_relaxed); }

class Watchdog {
public:
    Watchdog() : thread_([this] { run(); }) {}
    ~Watchdog() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "watchdog");
        std::uint64_t seen = g_progress.load();
        auto since = Clock::now();
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::uint64_t now = g_progress.load();
            const char* phase = g_phase.load();
            if (now != seen || phase == nullptr) {
                seen = now;
                since = Clock::now();
                continue;
            }
            if (Clock::now() - since > std::chrono::seconds(30)) {
                std::fprintf(stderr, "dispatch_bench: no progress for 30 s in phase '%s' (%" PRIu64 " operations done); giving up\n",
                             phase, now);
                std::fflush(stdout);
                std::_Exit(3);
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Phase {
public:
    explicit Phase(const char* name) : outer_(g_phase.exchange(name)) {}
    ~Phase() { g_phase = outer_; }
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;

private:
    const char* outer_;
};

// ---------------------------------------------------------------------------
// Processor time per thread, from /proc/self/task.

std::set<int> thread_ids() {
    std::set<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
        }
        closedir(dir);
    }
    return ids;
}

struct ThreadTime {
    std::string name;
    double cpu_seconds = 0;
};

std::map<int, ThreadTime> thread_times() {
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<int, ThreadTime> out;
    for (const int id : thread_ids()) {
        std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string f; rest >> f;) fields.push_back(f);
        if (fields.size() < 13) continue;
        // Fields 14 and 15 of the line: user and system time in ticks.
        const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
        out[id] = {line.substr(open + 1, close - open - 1), ticks / tick};
    }
    return out;
}

// Which connection a library thread serves; filled while connecting.
std::map<int, std::string> g_thread_owner;

void own_new_threads(const std::set<int>& before, const std::string& owner) {
    for (const int id : thread_ids()) {
        if (!before.contains(id)) g_thread_owner[id] = owner;
    }
}

void print_thread_load(const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after, double wall_seconds) {
    std::map<std::string, std::pair<double, int>> by_label;
    for (const auto& [id, t] : after) {
        const auto old = before.find(id);
        const double cpu = t.cpu_seconds - (old == before.end() ? 0.0 : old->second.cpu_seconds);
        const auto owner = g_thread_owner.find(id);
        const std::string label = (owner == g_thread_owner.end() ? "" : owner->second + ": ") + t.name;
        by_label[label].first += cpu;
        by_label[label].second += 1;
    }
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [label, v] : by_label) {
        const double percent = v.first / wall_seconds * 100.0;
        if (percent >= 1.0) {
            rows.emplace_back(percent, label + (v.second > 1 ? " (x" + std::to_string(v.second) + ")" : ""));
        }
    }
    std::sort(rows.rbegin(), rows.rend());
    std::printf("    busy threads (%% of one core):");
    if (rows.empty()) std::printf(" none above 1%%");
    for (const auto& [percent, label] : rows) std::printf("  %s %.0f%%", label.c_str(), percent);
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// What a whole process used: the bench's own from getrusage(RUSAGE_SELF),
// every thread of it; the simulator process's from /proc, whose times come
// in ticks (10 ms), so only a long phase says much of them.

struct Usage {
    double cpu_seconds = 0;
    double voluntary = 0, involuntary = 0;
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

Usage process_usage() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return {seconds_of(r.ru_utime) + seconds_of(r.ru_stime), static_cast<double>(r.ru_nvcsw),
            static_cast<double>(r.ru_nivcsw)};
}

Usage other_process_usage(pid_t pid) {
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    Usage u;
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(task_dir.c_str());
    if (dir == nullptr) return u;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = task_dir + "/" + e->d_name;
        std::ifstream stat(base + "/stat");
        std::string line;
        if (std::getline(stat, line) && line.rfind(')') != std::string::npos) {
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            std::vector<std::string> fields;
            for (std::string f; rest >> f;) fields.push_back(f);
            if (fields.size() >= 13) u.cpu_seconds += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
        }
        std::ifstream status(base + "/status");
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:")) u.voluntary += std::stod(line.substr(24));
            if (line.starts_with("nonvoluntary_ctxt_switches:")) u.involuntary += std::stod(line.substr(27));
        }
    }
    closedir(dir);
    return u;
}

struct PerOp {
    double cpu_us = 0, voluntary = 0, involuntary = 0;
    double switches() const { return voluntary + involuntary; }
};

PerOp per_op(const Usage& before, const Usage& after, double n) {
    if (n <= 0) return {};
    return {(after.cpu_seconds - before.cpu_seconds) * 1e6 / n, (after.voluntary - before.voluntary) / n,
            (after.involuntary - before.involuntary) / n};
}

void print_per_op(const char* what, const char* per, const PerOp& host, const std::optional<PerOp>& sim) {
    std::printf("    %s per %s: %.1f us CPU, %.2f context switches (%.2f voluntary + %.2f involuntary)", what, per,
                host.cpu_us, host.switches(), host.voluntary, host.involuntary);
    if (sim) std::printf("; simulator process: %.1f us CPU, %.2f context switches", sim->cpu_us, sim->switches());
    std::printf("\n");
}

// The closing table: one line per figure, with its unit.
struct SummaryRow {
    std::string label;
    double value;
    int decimals;
    std::string unit;
};
std::vector<SummaryRow> g_summary;

void summarize(std::string label, double value, int decimals, std::string unit) {
    g_summary.push_back({std::move(label), value, decimals, std::move(unit)});
}

void print_summary() {
    std::printf("\nsummary\n");
    for (const auto& row : g_summary) {
        if (row.label.empty()) {
            std::printf("\n");
            continue;
        }
        std::printf("  %-66s %10.*f  %s\n", row.label.c_str(), row.decimals, row.value, row.unit.c_str());
    }
}

// ---------------------------------------------------------------------------
// Baseline: a bare WebSocket echo.

Spread echo_round_trips(const Settings& settings, const std::string& text) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
        pthread_setname_np(pthread_self(), "echo_server");
        try {
            tcp::socket socket(io);
            acceptor.accept(socket);
            socket.set_option(tcp::no_delay(true));
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept();
            beast::flat_buffer buffer;
            for (;;) {
                error_code ec;
                ws.read(buffer, ec);
                if (ec) break;
                ws.text(ws.got_text());
                ws.write(buffer.data(), ec);
                if (ec) break;
                buffer.consume(buffer.size());
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "echo server: %s\n", e.what());
        }
    });

    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws.text(true);
    beast::flat_buffer buffer;
    const auto round = [&] {
        ws.write(asio::buffer(text));
        buffer.clear();
        ws.read(buffer);
        if (buffer.size() != text.size()) throw std::runtime_error("echo came back with another length");
    };

    for (int i = 0; i < 500; ++i) round();
    const auto cpu_before = thread_times();
    const auto start = Clock::now();
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(settings.echo_rounds));
    for (int i = 0; i < settings.echo_rounds; ++i) {
        const auto t0 = Clock::now();
        round();
        samples.push_back(micros(Clock::now() - t0));
        beat();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto cpu_after = thread_times();

    error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
    server.join();

    const Spread s = spread(samples);
    std::printf("%-44s %8zu %10.1f %10.1f %10.0f\n", "echo round trip (bare Beast)", s.n, s.median, s.p99,
                static_cast<double>(s.n) / wall);
    print_thread_load(cpu_before, cpu_after, wall);
    return s;
}

// ---------------------------------------------------------------------------
// The host side: the library, its callbacks and the two connections.

const host::Library& lib() {
    static host::Library library;
    return library;
}

constexpr std::uint64_t kProviderSide = 1;  // runtime_ptr of connection A
constexpr std::uint64_t kClientSide = 2;    // runtime_ptr of connection B

// What the at-once simulator answers every message with, so that one check
// serves both kinds of dispatch phase.
const std::string kReplyJson = tarvelo::runtime_sim::kAtOnceResultJson;

// u64 little-endian length, then [payload_json, is_null, is_error]. One block
// serves every answer: the library only reads it.
const Bytes& reply_block() {
    static const Bytes block = [] {
        const Bytes body = arr(str(kReplyJson), f(), f());
        Bytes b(8);
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(body.size()) >> (8 * i));
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }();
    return block;
}

std::atomic<std::uint64_t> g_provider_messages{0};
std::atomic<std::uint64_t> g_other_events{0};
std::atomic<std::uint64_t> g_foreign_releases{0};

// Every dispatch carries its number at the start of its payload's text, so
// that the provider's callback can note when that message reached it.
constexpr std::size_t kIdDigits = 10;

std::string payload_for(std::uint64_t id, std::size_t size) {
    char digits[kIdDigits + 1];
    std::snprintf(digits, sizeof digits, "%0*" PRIu64, static_cast<int>(kIdDigits), id);
    std::string data = digits;
    const std::size_t frame = std::string_view(R"({"data":""})").size();
    if (size > frame + kIdDigits) data.append(size - frame - kIdDigits, 'x');
    return json{{"data", data}}.dump();
}

// When the provider's callback saw each message, while a phase records them;
// only A's client thread writes.
struct Arrival {
    std::uint64_t id;
    Clock::time_point at;
};
std::mutex g_arrivals_mutex;
bool g_recording = false;
std::vector<Arrival> g_arrivals;

// Reads one MessagePack str at p.
bool read_str(const std::uint8_t*& p, const std::uint8_t* end, std::string_view& out) {
    if (p >= end) return false;
    std::size_t len = 0, head = 0;
    if ((*p & 0xe0) == 0xa0) {
        len = *p & 0x1f;
        head = 1;
    } else if (*p == 0xd9 || *p == 0xda || *p == 0xdb) {
        head = *p == 0xd9 ? 2 : *p == 0xda ? 3 : 5;
        if (end - p < static_cast<std::ptrdiff_t>(head)) return false;
        for (std::size_t i = 1; i < head; ++i) len = (len << 8) | p[i];
    } else {
        return false;
    }
    if (static_cast<std::size_t>(end - p) - head < len) return false;
    out = {reinterpret_cast<const char*>(p + head), len};
    p += head + len;
    return true;
}

// The event's type and, for a channel message, its payload's JSON text.
struct EventFields {
    std::string_view type, payload;
};

EventFields event_fields(const std::uint8_t* record, std::uint32_t length) {
    EventFields fields;
    const std::uint8_t* p = record;
    const std::uint8_t* end = record + length;
    if (length < 1 || *p++ != 0x97 || !read_str(p, end, fields.type)) return {};
    if (p >= end || *p++ != 0x95) return fields;
    std::string_view skipped;
    for (int i = 0; i < 7; ++i) {  // sender's five texts, channel name, action
        if (!read_str(p, end, skipped)) return fields;
    }
    read_str(p, end, fields.payload);
    return fields;
}

std::uint64_t payload_id(std::string_view payload) {
    constexpr std::string_view head = R"({"data":")";
    if (payload.size() < head.size() + kIdDigits || payload.substr(0, head.size()) != head) return UINT64_MAX;
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < kIdDigits; ++i) {
        const char c = payload[head.size() + i];
        if (c < '0' || c > '9') return UINT64_MAX;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return id;
}

const void* on_event(const std::uint8_t* record, std::uint32_t length, std::uint64_t runtime_ptr) {
    const auto seen = Clock::now();
    const EventFields fields = event_fields(record, length);
    const bool answer = runtime_ptr == kProviderSide && fields.type == "ChannelProviderMessage";
    const std::uint64_t id = answer ? payload_id(fields.payload) : UINT64_MAX;
    lib().deallocate(host::RawResult{record, length, 0, 0});
    if (!answer) {
        g_other_events.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    g_provider_messages.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(g_arrivals_mutex);
        if (g_recording) g_arrivals.push_back({id, seen});
    }
    return reply_block().data();
}

void on_release(const void* p) {
    if (p != nullptr && p != reply_block().data()) g_foreign_releases.fetch_add(1, std::memory_order_relaxed);
}

void start_recording() {
    std::lock_guard lock(g_arrivals_mutex);
    g_arrivals.clear();
    g_arrivals.reserve(1'000'000);
    g_recording = true;
}

std::vector<Arrival> stop_recording() {
    std::lock_guard lock(g_arrivals_mutex);
    g_recording = false;
    std::vector<Arrival> out;
    out.swap(g_arrivals);
    return out;
}

// One dispatch as the host saw it.
struct Sent {
    std::uint64_t id;
    Clock::time_point start, end;
};

// What the simulator's frame log shows of each message, while a phase
// records: when it read B's send-channel-message, when it passed the message
// on to A, and when it read A's answer. Called on the simulator's thread.
struct SimNotes {
    std::map<std::uint64_t, Clock::time_point> received, forwarded, answered;  // by message number
    std::map<std::uint64_t, std::uint64_t> by_ack_id;                         // ackId -> message number
};
std::mutex g_sim_mutex;
bool g_sim_recording = false;
SimNotes g_sim;

std::uint64_t number_after(std::string_view line, std::string_view key, std::size_t digits = 0) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) return UINT64_MAX;
    std::uint64_t n = 0;
    std::size_t i = at + key.size(), used = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && (digits == 0 || used < digits); ++i, ++used) {
        n = n * 10 + static_cast<std::uint64_t>(line[i] - '0');
    }
    return used == 0 ? UINT64_MAX : n;
}

void on_sim_frame(std::string_view line) {
    const auto now = Clock::now();
    const bool in = line.find(" <- ") != std::string_view::npos;
    const bool out = line.find(" -> ") != std::string_view::npos;
    std::lock_guard lock(g_sim_mutex);
    if (!g_sim_recording) return;
    if (in && line.find(R"("action":"send-channel-message")") != std::string_view::npos) {
        g_sim.received.emplace(number_after(line, R"("data":")", kIdDigits), now);
    } else if (out && line.find(R"("action":"process-channel-message")") != std::string_view::npos) {
        const std::uint64_t id = number_after(line, R"("data":")", kIdDigits);
        g_sim.forwarded.emplace(id, now);
        g_sim.by_ack_id[number_after(line, R"("ackId":)")] = id;
    } else if (in && line.find(R"("action":"channel-message-result")") != std::string_view::npos) {
        const auto it = g_sim.by_ack_id.find(number_after(line, R"("ackId":)"));
        if (it != g_sim.by_ack_id.end()) g_sim.answered.emplace(it->second, now);
    }
}

void start_sim_notes() {
    std::lock_guard lock(g_sim_mutex);
    g_sim = {};
    g_sim_recording = true;
}

SimNotes stop_sim_notes() {
    std::lock_guard lock(g_sim_mutex);
    g_sim_recording = false;
    return std::move(g_sim);
}

// Splits each round trip into four legs: B's export until the simulator has
// read the message; from the simulator passing it on until A's callback sees
// it (A's read loop, and the wait for a pass of A's client thread); from the
// callback until the simulator has read the answer (the reply is sent under
// A's adapter lock); from there until B's export returns (the simulator's ack,
// B's read loop, the waiting host thread wakes).
void print_split(const std::vector<Sent>& sent, const std::vector<Arrival>& arrivals, const SimNotes& sim) {
    std::map<std::uint64_t, Clock::time_point> seen;
    for (const auto& a : arrivals) seen.emplace(a.id, a.at);
    std::vector<double> legs[4];
    for (const auto& s : sent) {
        const auto cb = seen.find(s.id);
        const auto r = sim.received.find(s.id);
        const auto f = sim.forwarded.find(s.id);
        const auto a = sim.answered.find(s.id);
        if (cb == seen.end() || r == sim.received.end() || f == sim.forwarded.end() || a == sim.answered.end()) continue;
        legs[0].push_back(micros(r->second - s.start));
        legs[1].push_back(micros(cb->second - f->second));
        legs[2].push_back(micros(a->second - cb->second));
        legs[3].push_back(micros(s.end - a->second));
    }
    static const char* const names[4] = {"B export -> sim", "sim -> A callback", "A callback -> sim", "sim -> B return"};
    std::printf("    legs, median/p99 us (%zu matched):", legs[0].size());
    for (int i = 0; i < 4; ++i) {
        const Spread l = spread(legs[i]);
        std::printf("  %s %.0f/%.0f", names[i], l.median, l.p99);
    }
    std::printf("\n");
}

std::uint64_t read_handle(const host::RawResult& r) {
    if (r.len == 0) throw std::runtime_error("empty handle");
    if (r.data[0] < 0x80) return r.data[0];
    std::uint64_t handle = 0;
    for (std::uint32_t i = 1; i < r.len; ++i) handle = (handle << 8) | r.data[i];
    return handle;
}

// Takes the str result of an export, or throws its error text.
std::string take_text(const host::RawResult& r, const char* what) {
    const std::string text = host::error_text(r);
    const bool failed = r.is_error != 0;
    lib().deallocate(r);
    if (failed) throw std::runtime_error(std::string(what) + " failed: " + text);
    return text;
}

std::uint64_t connect(std::uint16_t port, const std::string& uuid, std::uint64_t runtime_ptr, const std::string& owner) {
    const auto before = thread_ids();
    const Bytes message =
        arr(arr(str(uuid), str(""), str("21.0"), str("127.0.0.1"), u(port), str(""), u(0), nil(), u(0)), str("bench"),
            u(runtime_ptr));
    const auto r = lib().connect(message, on_event, on_release);
    if (r.is_error != 0) take_text(r, "connect");
    const std::uint64_t handle = read_handle(r);
    lib().deallocate(r);
    own_new_threads(before, owner);
    return handle;
}

void disconnect(std::uint64_t handle) {
    const auto r = lib().call("d_tarvelo_disconnect", arr(u(handle)));
    const bool ok = r.is_error == 0;
    const std::string text = ok ? "" : host::error_text(r);
    lib().deallocate(r);
    if (!ok) std::fprintf(stderr, "disconnect failed: %s\n", text.c_str());
}

// Dispatches from connection B to the provider through its client id.
class Dispatcher {
public:
    Dispatcher(std::uint64_t handle, std::string client_id, std::size_t payload_bytes)
        : handle_(handle), client_id_(std::move(client_id)), payload_bytes_(payload_bytes) {}

    // One dispatch; an empty text on success, else what went wrong.
    std::string operator()(Sent& sent) {
        sent.id = next_id_.fetch_add(1, std::memory_order_relaxed);
        const Bytes message =
            arr(u(handle_), str(client_id_), str(payload_for(sent.id, payload_bytes_)), str("bench-topic"), f());
        sent.start = Clock::now();
        const auto r = lib().call("d_tarvelo_channels_client_dispatch", message);
        sent.end = Clock::now();
        const std::string text = host::error_text(r);
        const bool failed = r.is_error != 0;
        lib().deallocate(r);
        if (failed) return text.empty() ? "<error without text>" : text;
        if (text != kReplyJson) return "unexpected result: " + text;
        return {};
    }

private:
    std::uint64_t handle_;
    std::string client_id_;
    std::size_t payload_bytes_;
    std::atomic<std::uint64_t> next_id_{0};
};

struct ErrorLog {
    std::mutex mutex;
    std::uint64_t count = 0;
    std::string first;
    void add(const std::string& text) {
        std::lock_guard lock(mutex);
        if (count++ == 0) first = text;
    }
    void print() {
        if (count != 0) std::printf("    %" PRIu64 " dispatches failed; first: %s\n", count, first.c_str());
    }
};

std::vector<double> round_trips(const std::vector<Sent>& sent) {
    std::vector<double> out;
    out.reserve(sent.size());
    for (const auto& s : sent) out.push_back(micros(s.end - s.start));
    return out;
}

// A simulator in a process of its own, for the phases whose figures are
// the host process's alone.
class SimProcess;
std::optional<Usage> sim_usage(const SimProcess* sim);

struct PhaseResult {
    Spread spread;
    double per_second = 0;
    PerOp host;  // meaningful only with the simulator in its own process
};

// One dispatch at a time. With the simulator in-process (sim null) its frame
// log splits the round trips into legs; with a simulator process the figures
// are the host process's own.
PhaseResult sequential_dispatch(const Settings& settings, Dispatcher& dispatch, const char* label,
                                const SimProcess* sim) {
    Phase phase(label);
    ErrorLog errors;
    Sent one{};
    for (int i = 0; i < 100; ++i) {
        if (auto e = dispatch(one); !e.empty()) errors.add(e);
    }
    std::vector<Sent> sent(static_cast<std::size_t>(settings.rounds));
    if (sim == nullptr) {
        start_recording();
        start_sim_notes();
    }
    const auto cpu_before = thread_times();
    const Usage host_before = process_usage();
    const auto sim_before = sim_usage(sim);
    const auto start = Clock::now();
    for (auto& s : sent) {
        if (auto e = dispatch(s); !e.empty()) errors.add(e);
        beat();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage host_after = process_usage();
    const auto sim_after = sim_usage(sim);
    const auto cpu_after = thread_times();
    PhaseResult result;
    result.spread = spread(round_trips(sent));
    result.per_second = static_cast<double>(sent.size()) / wall;
    result.host = per_op(host_before, host_after, static_cast<double>(sent.size()));
    const Spread& s = result.spread;
    std::printf("%-44s %8zu %10.1f %10.1f %10.0f\n", label, s.n, s.median, s.p99, result.per_second);
    std::printf("    min %.1f us, max %.1f us\n", s.min, s.max);
    errors.print();
    if (sim == nullptr) {
        const auto arrivals = stop_recording();
        const auto notes = stop_sim_notes();
        print_split(sent, arrivals, notes);
    } else {
        print_per_op("host process", "dispatch", result.host,
                     per_op(*sim_before, *sim_after, static_cast<double>(sent.size())));
    }
    print_thread_load(cpu_before, cpu_after, wall);
    return result;
}

// How the provider's answers bunch: a gap of more than 0.5 ms starts a new
// pass of A's client thread (it pauses 1 ms between passes).
void print_passes(const std::vector<Arrival>& arrivals) {
    if (arrivals.size() < 2) return;
    std::vector<std::size_t> sizes{1};
    std::vector<double> starts{0.0};
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        if (arrivals[i].at - arrivals[i - 1].at > std::chrono::microseconds(500)) {
            sizes.push_back(1);
            starts.push_back(micros(arrivals[i].at - arrivals.front().at));
        } else {
            ++sizes.back();
        }
    }
    std::vector<double> periods;
    for (std::size_t i = 1; i < starts.size(); ++i) periods.push_back(starts[i] - starts[i - 1]);
    const std::vector<double> sizes_d(sizes.begin(), sizes.end());
    const Spread per_pass = spread(sizes_d);
    const Spread period = spread(periods);
    const double span = micros(arrivals.back().at - arrivals.front().at) / 1e6;
    std::printf("    provider callbacks: %zu passes (%.0f/s), messages per pass median %.0f max %.0f (mean %.2f), "
                "pass period median %.0f us p99 %.0f us\n",
                sizes.size(), static_cast<double>(sizes.size()) / span, per_pass.median, per_pass.max,
                static_cast<double>(arrivals.size()) / static_cast<double>(sizes.size()), period.median, period.p99);
}

PhaseResult concurrent_dispatch(const Settings& settings, Dispatcher& dispatch, const char* what,
                               const SimProcess* sim) {
    char label[64];
    std::snprintf(label, sizeof label, "%s, %d host threads, %.0f s", what, settings.threads, settings.seconds);
    Phase phase(label);
    ErrorLog errors;
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::vector<Sent>> sent(static_cast<std::size_t>(settings.threads));
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    for (int t = 0; t < settings.threads; ++t) {
        threads.emplace_back([&, t] {
            pthread_setname_np(pthread_self(), "host_dispatch");
            auto& mine = sent[static_cast<std::size_t>(t)];
            mine.reserve(100000);
            while (!go) std::this_thread::yield();
            while (!stop) {
                Sent s{};
                if (auto e = dispatch(s); !e.empty()) errors.add(e);
                if (s.end <= deadline) mine.push_back(s);
                beat();
            }
        });
    }
    if (sim == nullptr) {
        start_recording();
        start_sim_notes();
    }
    const auto cpu_before = thread_times();
    const Usage host_before = process_usage();
    const auto sim_before = sim_usage(sim);
    const auto start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds));
    go = true;
    std::this_thread::sleep_until(deadline);
    const Usage host_after = process_usage();
    const auto sim_after = sim_usage(sim);
    const auto cpu_after = thread_times();
    std::vector<Arrival> arrivals;
    SimNotes notes;
    if (sim == nullptr) {
        arrivals = stop_recording();
        notes = stop_sim_notes();
    }
    stop = true;
    for (auto& t : threads) t.join();

    std::vector<Sent> all;
    for (const auto& v : sent) all.insert(all.end(), v.begin(), v.end());
    PhaseResult result;
    result.spread = spread(round_trips(all));
    result.per_second = static_cast<double>(all.size()) / settings.seconds;
    result.host = per_op(host_before, host_after, static_cast<double>(all.size()));
    const Spread& s = result.spread;
    std::printf("%-44s %8zu %10.1f %10.1f %10.0f\n", label, s.n, s.median, s.p99, result.per_second);
    errors.print();
    if (sim == nullptr) {
        print_split(all, arrivals, notes);
        print_passes(arrivals);
    } else {
        print_per_op("host process", "message", result.host,
                     per_op(*sim_before, *sim_after, static_cast<double>(all.size())));
    }
    print_thread_load(cpu_before, cpu_after, settings.seconds);
    return result;
}

// ---------------------------------------------------------------------------
// The simulator alone: two bare peers speak the runtime protocol.

class Peer {
public:
    explicit Peer(std::uint16_t port) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.next_layer().set_option(tcp::no_delay(true));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
        ws_.text(true);
    }

    void send_text(const std::string& text) { ws_.write(asio::buffer(text)); }
    std::int64_t request(const std::string& action, const json& payload) {
        const std::int64_t id = ++last_id_;
        send_text(json{{"action", action}, {"messageId", id}, {"payload", payload}}.dump());
        return id;
    }
    std::int64_t next_id() { return ++last_id_; }
    // The next frame's text, valid until the next read.
    std::string_view next_text() {
        buffer_.clear();
        ws_.read(buffer_);
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }
    json next() {
        buffer_.clear();
        ws_.read(buffer_);
        return json::parse(std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
    }
    json next(std::string_view action) {
        for (;;) {
            json m = next();
            if (m.value("action", "") == action) return m;
        }
    }
    void authorize(const std::string& uuid) {
        request("request-external-authorization", {{"type", "file-token"}, {"uuid", uuid}});
        const json issued = next("external-authorization-response");
        std::ofstream(issued["payload"]["file"].get<std::string>(), std::ios::binary)
            << issued["payload"]["token"].get<std::string>();
        request("request-authorization", {{"nonPersistent", false}, {"type", "file-token"}, {"uuid", uuid}});
        if (next("authorization-response")["payload"].value("success", false) != true) {
            throw std::runtime_error("the simulator refused " + uuid);
        }
    }
    // Ends the connection without a closing handshake.
    void drop() {
        error_code ignored;
        ws_.next_layer().close(ignored);
    }

private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::int64_t last_id_ = 0;
};

// A send-channel-message payload to the provider, shaped as the library's.
std::string channel_message_text(const json& provider_identity, std::string_view action, const std::string& data) {
    json payload = provider_identity;
    payload["action"] = action;
    payload["payload"] = json{{"data", data}};
    payload["providerIdentity"] = provider_identity;
    return payload.dump();
}

void simulator_alone(const Settings& settings, std::uint16_t port, int window, const std::string& data) {
    Phase phase("simulator alone");
    const std::string channel = "sim-bench-" + std::to_string(window);
    Peer provider(port);
    Peer client(port);
    provider.authorize("sim-provider-" + std::to_string(window));
    client.authorize("sim-client-" + std::to_string(window));
    provider.request("create-channel", {{"channelName", channel}});
    const json created = provider.next("ack");
    if (created["payload"].value("success", false) != true) throw std::runtime_error("create-channel failed");
    client.request("connect-to-channel", {{"channelName", channel}});
    const json connection = provider.next("process-channel-connection");
    const json& ats = connection["payload"]["ackToSender"];
    provider.request(ats["action"].get<std::string>(), ats["payload"]);
    const json connected = client.next("ack");
    if (connected["payload"].value("success", false) != true) throw std::runtime_error("connect-to-channel failed");
    const json identity = connected["payload"]["data"];

    const std::string bench_payload = channel_message_text(identity, "bench", data);
    const std::string stop_payload = channel_message_text(identity, "stop", data);
    const auto send = [&](const std::string& payload) {
        client.send_text(R"({"action":"send-channel-message","messageId":)" + std::to_string(client.next_id()) +
                         R"(,"payload":)" + payload + "}");
    };

    std::thread answering([&] {
        pthread_setname_np(pthread_self(), "peer_provider");
        try {
            for (;;) {
                const json m = provider.next();
                if (m.value("action", "") != "process-channel-message") continue;
                json body = m["payload"]["ackToSender"]["payload"];
                body["payload"]["result"] = json{{"ok", true}};
                provider.request(m["payload"]["ackToSender"]["action"].get<std::string>(), body);
                if (m["payload"].value("action", "") == "stop") break;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "simulator peer (provider): %s\n", e.what());
        }
    });

    std::uint64_t sent = 0, acked = 0, in_time = 0, failed = 0;
    std::string first_failure;
    const auto cpu_before = thread_times();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds));
    std::map<int, ThreadTime> cpu_after;
    for (; sent < static_cast<std::uint64_t>(window); ++sent) send(bench_payload);
    while (acked < sent) {
        const json m = client.next();
        if (m.value("action", "") != "ack") continue;
        ++acked;
        beat();
        if (m["payload"].value("success", false) != true && failed++ == 0) first_failure = m.dump();
        if (Clock::now() < deadline) {
            ++in_time;
            send(bench_payload);
            ++sent;
        } else if (cpu_after.empty()) {
            cpu_after = thread_times();
        }
    }
    if (cpu_after.empty()) cpu_after = thread_times();
    send(stop_payload);
    client.next("ack");
    answering.join();
    client.drop();
    provider.drop();

    char label[64];
    std::snprintf(label, sizeof label, "sim only, window %d, %.0f s", window, settings.seconds);
    std::printf("%-44s %8" PRIu64 " %10s %10s %10.0f\n", label, in_time, "-", "-",
                static_cast<double>(in_time) / settings.seconds);
    if (failed != 0) std::printf("    %" PRIu64 " messages failed; first: %s\n", failed, first_failure.c_str());
    print_thread_load(cpu_before, cpu_after, settings.seconds);
}

// ---------------------------------------------------------------------------
// The simulator as a process of its own: the bench's getrusage figures are
// then the host's alone. Ends with the pipe to its standard input.

class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& options) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {TARVELO_RUNTIME_SIM_PATH, "--port", "0", "--exit-on-stdin-eof"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            close(out[0]);
            pid_ = -1;
            throw std::runtime_error(std::string("cannot start ") + TARVELO_RUNTIME_SIM_PATH);
        }
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("the simulator process printed no port");
        port_ = static_cast<std::uint16_t>(std::stoul(line));
    }
    ~SimProcess() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ <= 0) return;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    std::uint16_t port() const { return port_; }
    Usage usage() const { return other_process_usage(pid_); }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::uint16_t port_ = 0;
};

std::optional<Usage> sim_usage(const SimProcess* sim) {
    if (sim == nullptr) return std::nullopt;
    return sim->usage();
}

// One frame at a time from a bare peer, each answered by the simulator at
// once: a WebSocket round trip to the simulator's own server, with its JSON
// parsing and writing, and nothing of the library.
PhaseResult bare_round_trips(const char* label, Peer& peer, const std::function<std::string(std::int64_t)>& frame,
                             int rounds, const SimProcess& sim) {
    Phase phase(label);
    std::uint64_t failed = 0;
    const auto round = [&] {
        const std::int64_t id = peer.next_id();
        peer.send_text(frame(id));
        for (;;) {
            const std::string_view text = peer.next_text();
            if (text.find(R"("action":"ack")") == std::string_view::npos) continue;
            if (text.find(R"("correlationId":)" + std::to_string(id) + ",") == std::string_view::npos ||
                text.find(R"("success":true)") == std::string_view::npos)
                ++failed;
            return;
        }
    };
    for (int i = 0; i < 500; ++i) round();
    failed = 0;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(rounds));
    const auto cpu_before = thread_times();
    const Usage host_before = process_usage();
    const Usage sim_before = sim.usage();
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        round();
        samples.push_back(micros(Clock::now() - t0));
        beat();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage host_after = process_usage();
    const Usage sim_after = sim.usage();
    const auto cpu_after = thread_times();
    PhaseResult result;
    result.spread = spread(samples);
    result.per_second = static_cast<double>(rounds) / wall;
    result.host = per_op(host_before, host_after, rounds);
    std::printf("%-44s %8zu %10.1f %10.1f %10.0f\n", label, result.spread.n, result.spread.median, result.spread.p99,
                result.per_second);
    if (failed != 0) std::printf("    %" PRIu64 " answers were not a successful ack of the frame\n", failed);
    print_per_op("host process", "round trip", result.host, per_op(sim_before, sim_after, rounds));
    print_thread_load(cpu_before, cpu_after, wall);
    return result;
}

// Takes a handle's export result that may fail, giving its error text.
std::optional<std::string> call_error(const char* export_name, const Bytes& message) {
    const auto r = lib().call(export_name, message);
    std::optional<std::string> error;
    if (r.is_error != 0) error = host::error_text(r);
    lib().deallocate(r);
    return error;
}

struct ConnectFigures {
    Spread both, connect, disconnect;  // in ms
};

// Connect and disconnect through the exports, one after the other.
ConnectFigures connect_disconnect(const Settings& settings, std::uint16_t port) {
    Phase phase("connect and disconnect");
    for (int i = 0; i < 3; ++i) disconnect(connect(port, "bench-connect", kClientSide, "connect"));
    std::vector<double> both, connects, disconnects;
    for (int i = 0; i < settings.connect_rounds; ++i) {
        const auto t0 = Clock::now();
        const std::uint64_t handle = connect(port, "bench-connect", kClientSide, "connect");
        const auto t1 = Clock::now();
        disconnect(handle);
        const auto t2 = Clock::now();
        connects.push_back(micros(t1 - t0) / 1000.0);
        disconnects.push_back(micros(t2 - t1) / 1000.0);
        both.push_back(micros(t2 - t0) / 1000.0);
        beat();
    }
    ConnectFigures f{spread(both), spread(connects), spread(disconnects)};
    std::printf("%-44s %8zu %10.0f %10.0f %10.1f\n", "connect + disconnect through the exports", f.both.n,
                f.both.median * 1000.0, f.both.p99 * 1000.0, 1000.0 / f.both.median);
    std::printf("    connect median %.2f ms p99 %.2f ms; disconnect median %.2f ms p99 %.2f ms; min %.2f ms max %.2f ms\n",
                f.connect.median, f.connect.p99, f.disconnect.median, f.disconnect.p99, f.both.min, f.both.max);
    return f;
}

struct IdleFigures {
    double cpu_percent = 0;       // of one core
    double switches_per_s = 0;    // voluntary + involuntary
};

// The whole process while nothing is asked of it.
IdleFigures idle(const Settings& settings, const char* label) {
    Phase phase(label);
    // What the set-up set going settles first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Usage before = process_usage();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.idle_seconds));
    const Usage after = process_usage();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    beat();
    IdleFigures f{(after.cpu_seconds - before.cpu_seconds) / wall * 100.0,
                  (after.voluntary + after.involuntary - before.voluntary - before.involuntary) / wall};
    std::printf("%-44s %.2f%% of one core (%.2f ms CPU per s), %.0f context switches per s (%.0f voluntary)\n", label,
                f.cpu_percent, f.cpu_percent * 10.0, f.switches_per_s, (after.voluntary - before.voluntary) / wall);
    return f;
}

// Starts a simulator and names its thread, which is new in the process.
std::unique_ptr<tarvelo::runtime_sim::Server> start_simulator(tarvelo::runtime_sim::Server::Options options,
                                                              const std::string& owner) {
    const auto before = thread_ids();
    auto server = std::make_unique<tarvelo::runtime_sim::Server>(std::move(options));
    for (const int id : thread_ids()) {
        if (!before.contains(id)) {
            g_thread_owner[id] = owner;
            std::ofstream("/proc/self/task/" + std::to_string(id) + "/comm") << "runtime_sim";
        }
    }
    return server;
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) throw std::runtime_error("missing value after " + std::string(arg));
            return argv[++i];
        };
        if (arg == "--rounds") s.rounds = std::max(1, std::atoi(value()));
        else if (arg == "--echo-rounds") s.echo_rounds = std::max(1, std::atoi(value()));
        else if (arg == "--seconds") s.seconds = std::max(0.1, std::atof(value()));
        else if (arg == "--threads") s.threads = std::max(1, std::atoi(value()));
        else if (arg == "--connect-rounds") s.connect_rounds = std::max(1, std::atoi(value()));
        else if (arg == "--idle-seconds") s.idle_seconds = std::max(0.1, std::atof(value()));
        else throw std::runtime_error(
            "usage: dispatch_bench [--rounds N] [--echo-rounds N] [--seconds S] [--threads N] [--connect-rounds N]\n"
            "                      [--idle-seconds S]");
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    try {
        settings = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    const auto run_start = Clock::now();
    // Before the first connect sets logging up.
    setenv("TARVELO_VORN_LOG", "error", 0);
    const auto data_dir = std::filesystem::temp_directory_path() / ("tarvelo_dispatch_bench_" + std::to_string(getpid()));
    setenv("XDG_DATA_HOME", data_dir.c_str(), 1);
    pthread_setname_np(pthread_self(), "dispatch_bench");

    int status = 0;
    try {
        Watchdog watchdog;
        std::printf("dispatch_bench: %u processors, load average %s at start\n", std::thread::hardware_concurrency(),
                    load_average().c_str());
        std::printf("%-44s %8s %10s %10s %10s\n", "", "n", "median us", "p99 us", "per s");

        const std::string payload_json = payload_for(0, settings.payload_bytes);
        const std::string data = json::parse(payload_json)["data"];
        Spread echo;
        {
            Phase phase("echo");
            echo = echo_round_trips(settings, std::string(settings.payload_bytes, 'e'));
        }

        // Routed to a provider's callback. The simulator runs in-process and
        // keeps a frame log for the legs; the simulator measured alone gets
        // none.
        std::printf("\nrouted: the simulator in-process passes every message to connection A's provider\n");
        tarvelo::runtime_sim::Server::Options logged;
        logged.frame_log = on_sim_frame;
        auto server = start_simulator(std::move(logged), "sim");

        PhaseResult routed, routed_threads;
        std::uint64_t a = 0, b = 0;
        {
            Phase phase("set-up");
            a = connect(server->port(), "bench-provider", kProviderSide, "A");
            take_text(lib().call("d_tarvelo_channels_create_provider", arr(u(a), str("bench"))), "create_provider");
            b = connect(server->port(), "bench-client", kClientSide, "B");
            const std::string client_id =
                take_text(lib().call("d_tarvelo_channels_connect_to_provider", arr(u(b), str("bench"), t())),
                          "connect_to_provider");
            Dispatcher dispatch(b, client_id, settings.payload_bytes);
            routed = sequential_dispatch(settings, dispatch, "dispatch round trip, routed", nullptr);
            routed_threads = concurrent_dispatch(settings, dispatch, "dispatch, routed", nullptr);
        }
        {
            Phase phase("disconnect");
            disconnect(b);
            disconnect(a);
        }
        server->stop();
        server.reset();

        auto bare = start_simulator({}, "sim2");
        simulator_alone(settings, bare->port(), settings.threads, data);
        simulator_alone(settings, bare->port(), 64, data);
        bare->stop();
        bare.reset();

        // Acknowledged at once by a simulator process: only the host's side
        // of a round trip is left, and this process is the host alone.
        std::printf("\nat once: a simulator process acknowledges every channel message at once\n");
        SimProcess sim({"--ack-channel-messages-at-once"});
        const std::string channel = "bench-at-once";
        Peer provider(sim.port());
        provider.authorize("bench-at-once-provider");
        provider.request("create-channel", {{"channelName", channel}});
        if (provider.next("ack")["payload"].value("success", false) != true)
            throw std::runtime_error("create-channel failed");

        PhaseResult raw, raw_version;
        {
            Peer peer(sim.port());
            peer.authorize("bench-at-once-peer");
            peer.request("connect-to-channel", {{"channelName", channel}});
            const json connected = peer.next("ack");
            if (connected["payload"].value("success", false) != true)
                throw std::runtime_error("connect-to-channel failed");
            const std::string message = channel_message_text(connected["payload"]["data"], "bench-topic", data);
            raw = bare_round_trips(
                "sim round trip, send-channel-message", peer,
                [&](std::int64_t id) {
                    return R"({"action":"send-channel-message","messageId":)" + std::to_string(id) +
                           R"(,"payload":)" + message + "}";
                },
                settings.echo_rounds, sim);
            raw_version = bare_round_trips(
                "sim round trip, get-version", peer,
                [](std::int64_t id) {
                    return R"({"action":"get-version","messageId":)" + std::to_string(id) + R"(,"payload":{}})";
                },
                settings.echo_rounds, sim);
            peer.drop();
        }

        PhaseResult at_once, at_once_threads;
        {
            Phase phase("set-up at once");
            const std::uint64_t c = connect(sim.port(), "bench-at-once-client", kClientSide, "C");
            const std::string client_id =
                take_text(lib().call("d_tarvelo_channels_connect_to_provider", arr(u(c), str(channel), t())),
                          "connect_to_provider");
            Dispatcher dispatch(c, client_id, settings.payload_bytes);
            at_once = sequential_dispatch(settings, dispatch, "dispatch round trip, at once", &sim);
            at_once_threads = concurrent_dispatch(settings, dispatch, "dispatch, at once", &sim);
            disconnect(c);
        }

        std::printf("\n");
        const ConnectFigures connecting = connect_disconnect(settings, sim.port());

        std::printf("\nidle over %.1f s, the whole process\n", settings.idle_seconds);
        const IdleFigures idle_none = idle(settings, "no connection");
        IdleFigures idle_connected, idle_used;
        {
            const std::uint64_t h = connect(sim.port(), "bench-idle", kClientSide, "idle");
            idle_connected = idle(settings, "a connection that only connected");
            disconnect(h);
        }
        {
            Phase phase("channel use before idling");
            const std::uint64_t h = connect(sim.port(), "bench-idle-used", kClientSide, "idle");
            take_text(lib().call("d_tarvelo_channels_create_provider", arr(u(h), str("bench-idle-provider"))),
                      "create_provider");
            const std::string client_id =
                take_text(lib().call("d_tarvelo_channels_connect_to_provider", arr(u(h), str(channel), t())),
                          "connect_to_provider");
            // No provider ever opens this one: its connector stays pending.
            if (const auto refused =
                    call_error("d_tarvelo_channels_connect_to_provider", arr(u(h), str("bench-never-opens"), f())))
                std::printf("    connect_to_provider to a channel that never opens, wait false: %s (as expected)\n",
                            refused->c_str());
            else
                std::printf("    connect_to_provider to a channel that never opens succeeded\n");
            Dispatcher dispatch(h, client_id, settings.payload_bytes);
            for (int i = 0; i < 5; ++i) {
                Sent one{};
                if (auto e = dispatch(one); !e.empty()) throw std::runtime_error("dispatch before idling: " + e);
            }
            idle_used = idle(settings, "a connection after channel use");
            disconnect(h);
        }
        provider.drop();

        std::printf("\npayload %zu bytes of JSON; provider answers %" PRIu64 ", other events %" PRIu64
                    ", foreign releases %" PRIu64 "\n",
                    payload_json.size(), g_provider_messages.load(), g_other_events.load(), g_foreign_releases.load());
        std::printf("load average %s at end\n", load_average().c_str());

        const std::string threads = std::to_string(settings.threads) + " host threads";
        summarize("echo round trip, the bench's own Beast server, median", echo.median, 1, "us");
        summarize("raw round trip to the simulator (send-channel-message), median", raw.spread.median, 1, "us");
        summarize("raw round trip to the simulator (send-channel-message), p99", raw.spread.p99, 1, "us");
        summarize("raw round trip to the simulator (get-version), median", raw_version.spread.median, 1, "us");
        summarize("host CPU per raw round trip", raw.host.cpu_us, 1, "us");
        summarize("host context switches per raw round trip", raw.host.switches(), 2, "switches");
        summarize("dispatch round trip, at once, median", at_once.spread.median, 1, "us");
        summarize("dispatch round trip, at once, p99", at_once.spread.p99, 1, "us");
        summarize("host CPU per dispatch, at once", at_once.host.cpu_us, 1, "us");
        summarize("host context switches per dispatch, at once", at_once.host.switches(), 2, "switches");
        summarize("  of which voluntary", at_once.host.voluntary, 2, "switches");
        summarize("throughput, at once, " + threads + ", one connection", at_once_threads.per_second, 0, "messages/s");
        summarize("host CPU per message, at once, " + threads, at_once_threads.host.cpu_us, 1, "us");
        summarize("host context switches per message, at once, " + threads, at_once_threads.host.switches(), 2,
                  "switches");
        summarize("dispatch round trip, routed, median", routed.spread.median, 1, "us");
        summarize("dispatch round trip, routed, p99", routed.spread.p99, 1, "us");
        summarize("throughput, routed, " + threads + ", one connection", routed_threads.per_second, 0, "messages/s");
        summarize("connect + disconnect, median", connecting.both.median, 2, "ms");
        summarize("connect + disconnect, p99", connecting.both.p99, 2, "ms");
        summarize("idle CPU, no connection", idle_none.cpu_percent, 2, "% of one core");
        summarize("idle CPU, a connection that only connected", idle_connected.cpu_percent, 2, "% of one core");
        summarize("idle CPU, a connection after channel use", idle_used.cpu_percent, 2, "% of one core");
        summarize("idle context switches, no connection", idle_none.switches_per_s, 0, "switches/s");
        summarize("idle context switches, a connection that only connected", idle_connected.switches_per_s, 0,
                  "switches/s");
        summarize("idle context switches, a connection after channel use", idle_used.switches_per_s, 0, "switches/s");
        summarize("this run", std::chrono::duration<double>(Clock::now() - run_start).count(), 1, "s");
        print_summary();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dispatch_bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
    return status;
}
