/*
 * Parses a comma-separated filter text into a Filter. Each directive is either a bare level that
 * applies to every target, or target[=level]. enabled answers whether a line of a given level and
 * target is logged. Directives are kept longest target first, so the first match is the most
 * specific one: the line's own target or a "::"-separated ancestor. A line that no directive
 * matches is off.
 */
#include "log/filter.h"

#include <algorithm>

namespace tarvelo::log {
namespace {

// Only `a` is lowercased, so `b` must already be lowercase, as the level names are.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// A level's number is its position in the list. For example, "WARN" and "2" both give 2.
std::optional<int> parse_level(std::string_view s) {
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 6; ++i) {
        if (iequals(s, names[i])) return i;
    }
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
    return std::nullopt;
}

// Module paths: word characters, "::" and "-". Bytes of non-ASCII text count
// as word characters.
bool valid_target(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-' || c >= 0x80;
        if (!ok) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The prefix must end at a "::" boundary. For example, "tarvelo_adapter" matches
// "tarvelo_adapter::kzl_utils" but not "tarvelo_adapterx". An empty directive matches every
// target.
bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
    if (target.size() == directive.size()) return true;
    if (directive.size() >= 2 && directive.substr(directive.size() - 2) == "::") return true;
    return target.substr(directive.size(), 2) == "::";
}

constexpr int kTrace = 5;

}  // namespace

void Filter::add(std::string target, int level) {
    // A later directive for the same target replaces the earlier one.
    for (auto& d : directives_) {
        if (d.target == target) {
            d.level = level;
            return;
        }
    }
    directives_.push_back(Directive{std::move(target), level});
}

Filter Filter::parse(std::string_view value, std::vector<std::string>* ignored) {
    Filter f;
    std::size_t pos = 0;
    // Using <= also handles the piece after a trailing comma. Setting pos past the end then stops
    // the loop.
    while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view raw = value.substr(pos, comma - pos);
        pos = comma + 1;
        const std::string_view d = trim(raw);
        if (d.empty()) continue;

        // A bare level such as "debug" sets the default that applies to every target.
        if (auto level = parse_level(d)) {
            f.add(std::string(), *level);
            continue;
        }
        const std::size_t eq = d.find('=');
        const std::string_view target = d.substr(0, eq);
        // Both "target" and "target=" enable everything up to trace for that target.
        std::optional<int> level = kTrace;
        const char* reason = nullptr;
        if (!valid_target(target)) {
            reason = "invalid filter directive";
        } else if (eq != std::string_view::npos && eq + 1 < d.size()) {
            level = parse_level(d.substr(eq + 1));
            if (!level)
                reason =
                    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
                    "\"trace\", or a number 0-5";
        }
        if (reason != nullptr) {
            // For example, "bad!=info" is skipped with "invalid filter directive", and the
            // remaining directives still apply.
            if (ignored != nullptr) ignored->push_back("ignoring `" + std::string(d) + "`: " + reason);
            continue;
        }
        f.add(std::string(target), *level);
    }
    // A text with no usable directive still yields a filter that shows errors.
    if (f.directives_.empty()) f.add(std::string(), static_cast<int>(Level::Error));

    // Longest first lets enabled stop at the most specific match. The sort is stable, but add
    // already merged duplicate targets.
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // max_ is raised to the highest level of any directive.
    for (const auto& d : f.directives_) f.max_ = std::max(f.max_, d.level);
    return f;
}

Filter Filter::from_variable(const std::optional<std::string>& value, std::vector<std::string>* ignored) {
    // When the variable is absent, lines up to info are shown for every target.
    return value ? parse(*value, ignored) : at_most(Level::Info);
}

Filter Filter::at_most(Level level) {
    Filter f;
    f.add(std::string(), static_cast<int>(level));
    f.max_ = static_cast<int>(level);
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    for (const auto& d : directives_) {
        // Only the first matching directive decides. For example, with
        // "info,tarvelo_adapter::kzl_utils=debug", a debug line from kzl_utils is enabled, while
        // one from port_discovery_window is not.
        if (target_matches(d.target, target)) return static_cast<int>(level) <= d.level;
    }
    return false;
}

}  // namespace tarvelo::log
