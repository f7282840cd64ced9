/*
 * Routes records and span events to the installed outputs. A process-wide Logger pointer and a
 * cached most-verbose level gate every call. install publishes a new Logger under a mutex;
 * uninstall swaps it out and parks it in a retired list, so a thread still reading it never
 * touches freed memory. Each Span owns a shared SpanState, whose parent pointer keeps outer spans
 * alive. Each thread keeps the spans it has entered in a vector behind a thread slot, and write
 * and Span construction read that vector to find the innermost scope.
 */
#include "log/logging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "log/format.h"
#include "log/install.h"
#include "platform/thread.h"

namespace tarvelo::log {
namespace detail {

struct Logger {
    Outputs out;
    int max_level = 0;

    // An empty console function or a null file writer turns that output off, whatever its filter
    // says.
    bool console_on(Level level, std::string_view target) const noexcept {
        return out.console && out.console_filter.enabled(level, target);
    }
    bool file_on(Level level, std::string_view target) const noexcept {
        return out.file && out.file_filter.enabled(level, target);
    }
};

struct SpanState : std::enable_shared_from_this<SpanState> {
    using Clock = std::chrono::steady_clock;

    Level level;
    std::string target;
    std::string name;
    std::string file;
    int line = 0;
    Logger* logger = nullptr;
    bool console = false;
    bool to_file = false;
    // The span innermost on the creating thread when this one was made. The shared pointer keeps
    // it alive as long as any span beneath it exists.
    std::shared_ptr<SpanState> parent;

    // The time the depth last went to or from zero. The time since then is added to busy or idle
    // at the next change.
    Clock::time_point last;
    Clock::duration busy{};
    Clock::duration idle{};
    int depth = 0;  // times entered and not yet exited
    bool closed = false;
};

}  // namespace detail

namespace {

using detail::Logger;
using detail::SpanState;

// The hot-path gate: the most verbose level any installed output passes, 0
// when nothing is installed.
std::atomic<int> g_max_level{0};
// Installed loggers are never freed: a thread may still be inside one when it
// is uninstalled.
std::atomic<Logger*> g_logger{nullptr};

std::mutex& install_mutex() {
    // Allocated and never deleted, so it still works from destructors that run during process
    // exit.
    static auto* m = new std::mutex;
    return *m;
}

// Uninstalled loggers, kept (and reachable) for threads still inside them.
std::vector<std::unique_ptr<Logger>>& retired() {
    static auto* r = new std::vector<std::unique_ptr<Logger>>;
    return *r;
}

// The spans the calling thread is inside, innermost last. Allocated while a
// thread is inside any and freed as it leaves the last, so a thread that ends
// leaves nothing behind.
platform::ThreadSlot& entered_slot() {
    static auto* slot = new platform::ThreadSlot;  // never freed, like the logger
    return *slot;
}

std::vector<SpanState*>* entered_spans() { return static_cast<std::vector<SpanState*>*>(entered_slot().get()); }

SpanState* innermost_span() {
    const auto* spans = entered_spans();
    return spans != nullptr && !spans->empty() ? spans->back() : nullptr;
}

// Names of the spans from `scope` outwards that the output shows, outermost
// first.
void span_names(const SpanState* scope, bool console, std::vector<std::string_view>& names) {
    names.clear();
    for (const SpanState* s = scope; s != nullptr; s = s->parent.get()) {
        // A span one output did not want is left out of that output's chain only, so the console
        // and the file can show different names.
        if (console ? s->console : s->to_file) names.push_back(s->name);
    }
    std::reverse(names.begin(), names.end());
}

void dispatch(Logger& logger, const Record& record, const SpanState* scope, bool to_console, bool to_file,
              std::string_view file_suffix = {}) {
    std::vector<std::string_view> names;
    if (to_console) {
        span_names(scope, true, names);
        logger.out.console(console_line(record, names));
    }
    if (to_file) {
        span_names(scope, false, names);
        std::string message_with_suffix;
        Record r = record;
        // The suffix goes on the file line only, which keeps the close timings off the console.
        if (!file_suffix.empty()) {
            message_with_suffix.reserve(record.message.size() + file_suffix.size());
            message_with_suffix.append(record.message).append(file_suffix);
            r.message = message_with_suffix;
        }
        logger.out.file->push(file_line(std::chrono::system_clock::now(), r, names));
    }
}

void span_event(SpanState& s, std::string_view message, std::string_view file_suffix = {}) {
    Logger* logger = g_logger.load(std::memory_order_acquire);
    // A span made under an earlier install still points at that retired logger, so it writes
    // nothing under a later one.
    if (logger == nullptr || logger != s.logger) return;
    dispatch(*logger, Record{s.level, s.target, s.file, s.line, message}, &s, s.console, s.to_file, file_suffix);
}

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
    // This relaxed load only rejects early. The logger pointer is read with acquire before any
    // filter is consulted.
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && (logger->console_on(level, target) || logger->file_on(level, target));
}

void write(Level level, std::string_view target, const char* file, int line, std::string message) noexcept {
    Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    try {
        const bool to_console = logger->console_on(level, target);
        const bool to_file = logger->file_on(level, target);
        if (!to_console && !to_file) return;
        const SpanState* scope = innermost_span();
        // A null file pointer becomes an empty path, so source_path always gets a valid view.
        dispatch(*logger, Record{level, target, file != nullptr ? file : "", line, message}, scope, to_console,
                 to_file);
    } catch (...) {
        // A log line is never worth a failure of the code that writes it.
    }
}

void flush() noexcept {
    Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger != nullptr && logger->out.file) logger->out.file->flush();
}

// ---- spans -----------------------------------------------------------------

Span::Span(Level level, std::string_view target, std::string_view name, const char* file, int line) noexcept {
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
    Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    const bool console = logger->console_on(level, target);
    const bool to_file = logger->file_on(level, target);
    if (!console && !to_file) return;
    try {
        auto s = std::make_shared<SpanState>();
        s->level = level;
        s->target = std::string(target);
        s->name = std::string(name);
        s->file = file;
        s->line = line;
        s->logger = logger;
        s->console = console;
        s->to_file = to_file;
        // The parent is the span that is innermost at creation, not at enter.
        if (SpanState* outer = innermost_span()) s->parent = outer->shared_from_this();
        s->last = SpanState::Clock::now();
        state_ = std::move(s);
    } catch (...) {
        state_.reset();
    }
}

Span& Span::operator=(Span&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

Span::~Span() { close(); }

void Span::enter() noexcept {
    SpanState* s = state_.get();
    if (s == nullptr || s->closed) return;
    try {
        auto* spans = entered_spans();
        if (spans == nullptr) {
            auto fresh = std::make_unique<std::vector<SpanState*>>();
            fresh->push_back(s);
            entered_slot().set(fresh.get());
            // If the slot will not take the vector, the unique_ptr frees it and the span is not
            // entered. The depth stays at zero, so a later exit does nothing.
            if (entered_slot().get() != fresh.get()) return;  // no slot to be had
            (void)fresh.release();
        } else {
            spans->push_back(s);
        }
    } catch (...) {
        return;
    }
    // Only the outermost enter of a nested run ends an idle stretch, so a span entered twice
    // counts its busy time once.
    if (s->depth++ == 0) {
        const auto now = SpanState::Clock::now();
        s->idle += now - s->last;
        s->last = now;
    }
    try {
        span_event(*s, "enter");
    } catch (...) {
    }
}

void Span::exit() noexcept {
    SpanState* s = state_.get();
    if (s == nullptr || s->depth == 0) return;
    if (auto* spans = entered_spans()) {
        // The search runs from the back and removes this span's latest entry: with A, B, A
        // entered, exiting A leaves A, B. std::next(it).base() turns the reverse iterator into one
        // that points at that element.
        const auto it = std::find(spans->rbegin(), spans->rend(), s);
        if (it != spans->rend()) spans->erase(std::next(it).base());
        if (spans->empty()) {
            entered_slot().set(nullptr);
            delete spans;
        }
    }
    if (--s->depth == 0) {
        const auto now = SpanState::Clock::now();
        s->busy += now - s->last;
        s->last = now;
    }
}

void Span::close() noexcept {
    SpanState* s = state_.get();
    if (s == nullptr || s->closed) return;
    while (s->depth > 0) exit();
    const auto now = SpanState::Clock::now();
    s->idle += now - s->last;
    s->last = now;
    s->closed = true;
    try {
        using std::chrono::duration_cast;
        using std::chrono::nanoseconds;
        // For example, a busy time of 1,230,000 ns reads time.busy=1.23ms on the file's close
        // line.
        const std::string timing = " time.busy=" + duration_text(duration_cast<nanoseconds>(s->busy)) +
                                   " time.idle=" + duration_text(duration_cast<nanoseconds>(s->idle));
        span_event(*s, "close", timing);
    } catch (...) {
    }
}

// ---- installing ------------------------------------------------------------

std::function<void(std::string_view)> Outputs::standard_output() {
    return [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushing after each line makes console output appear at once, even when standard output
        // is buffered.
        std::fflush(stdout);
    };
}

std::optional<std::string> install(Outputs outputs) {
    std::lock_guard lock(install_mutex());
    if (g_logger.load(std::memory_order_acquire) != nullptr)
        return std::string("failed to set global default subscriber: a process-wide default is already installed");
    auto* logger = new Logger{std::move(outputs)};
    // The gate is the larger of the most verbose levels of the outputs that are present. With no
    // outputs it stays 0, and every record stops at the gate.
    logger->max_level = std::max(logger->out.console ? logger->out.console_filter.max_level() : 0,
                                 logger->out.file ? logger->out.file_filter.max_level() : 0);
    g_logger.store(logger, std::memory_order_release);
    g_max_level.store(logger->max_level, std::memory_order_release);
    return std::nullopt;
}

bool installed() noexcept { return g_logger.load(std::memory_order_acquire) != nullptr; }

void uninstall() noexcept {
    std::lock_guard lock(install_mutex());
    // Lowering the gate first turns new records and spans away at their cheapest check before the
    // logger is removed.
    g_max_level.store(0, std::memory_order_release);
    Logger* logger = g_logger.exchange(nullptr, std::memory_order_acq_rel);
    if (logger == nullptr) return;
    // Only the file writer is stopped; the Logger itself stays in memory.
    if (logger->out.file) logger->out.file->shutdown();
    try {
        retired().emplace_back(logger);
    } catch (...) {
        // Left unowned: never freed is the safe side.
    }
}

}  // namespace tarvelo::log
