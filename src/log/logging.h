// Log records: a level, a target naming the module, the source location and a
// message. Cheap when the record's level is filtered out, and a no-op until
// logging has been set up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarvelo::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, const char* file, int line, std::string message) noexcept;

// Waits until the file output has written and flushed every line queued
// before the call. Returns at once when nothing is installed or the writer
// thread is gone.
void flush() noexcept;

namespace detail {
struct SpanState;
}

// A named stretch of work. Records written on a thread while the span is
// entered there carry its name, and so do those of spans created inside it.
// Both outputs get a line when the span is entered (each time) and one when
// it closes; the file's close line has time.busy (time entered) and
// time.idle (time alive but not entered).
//
// A span is entered by one thread at a time, and exited on the thread that
// entered it; a coroutine exits before it suspends and enters again where it
// resumes. The destructor exits (when still entered) and closes.
class Span {
public:
    Span(Level level, std::string_view target, std::string_view name,
         const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept;
    Span(Span&& other) noexcept = default;
    Span& operator=(Span&& other) noexcept;
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    ~Span();

    void enter() noexcept;
    void exit() noexcept;
    // Closes now; later enters are ignored.
    void close() noexcept;
    // False when no output wanted the span when it was made.
    bool is_enabled() const noexcept { return state_ != nullptr; }

    class Entered {
    public:
        explicit Entered(Span& span) noexcept : span_(&span) { span.enter(); }
        Entered(Entered&& other) noexcept : span_(other.span_) { other.span_ = nullptr; }
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
        Entered& operator=(Entered&&) = delete;
        ~Entered() {
            if (span_ != nullptr) span_->exit();
        }

    private:
        Span* span_;
    };
    // Entered until the returned guard goes out of scope.
    [[nodiscard]] Entered entered() noexcept { return Entered(*this); }

private:
    std::shared_ptr<detail::SpanState> state_;
};

}  // namespace tarvelo::log

#define TV_LOG(level, target, ...)                                                                       \
    do {                                                                                                 \
        if (::tarvelo::log::enabled((level), (target)))                                                  \
            ::tarvelo::log::write((level), (target), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));    \
    } while (0)

#define TV_ERROR(target, ...) TV_LOG(::tarvelo::log::Level::Error, target, __VA_ARGS__)
#define TV_WARN(target, ...) TV_LOG(::tarvelo::log::Level::Warn, target, __VA_ARGS__)
#define TV_INFO(target, ...) TV_LOG(::tarvelo::log::Level::Info, target, __VA_ARGS__)
#define TV_DEBUG(target, ...) TV_LOG(::tarvelo::log::Level::Debug, target, __VA_ARGS__)
#define TV_TRACE(target, ...) TV_LOG(::tarvelo::log::Level::Trace, target, __VA_ARGS__)
