// Which records pass an output: filter directives read from an environment
// variable's value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logging.h"

namespace tarvelo::log {

// A comma-separated list of directives, each a level (error, warn, info,
// debug, trace, off or 0-5, any case), a target, or target=level. A target
// without a level passes every level for it; a bare level applies to every
// target. The directive with the longest target that matches decides; a
// target matches itself and the module paths below it ("a" matches "a::b" but
// not "a_b"). With directives present, a record that none matches is dropped.
class Filter {
public:
    // Unreadable directives are skipped and described in `ignored` as
    // "ignoring `<directive>`: <reason>". No directive left gives "error".
    static Filter parse(std::string_view value, std::vector<std::string>* ignored = nullptr);
    // From the filter variable: its directives when set, info and above when
    // not set.
    static Filter from_variable(const std::optional<std::string>& value, std::vector<std::string>* ignored = nullptr);
    // The single bare-level directive.
    static Filter at_most(Level level);

    bool enabled(Level level, std::string_view target) const noexcept;
    // The most verbose level any directive passes; 0 when none passes.
    int max_level() const noexcept { return max_; }

private:
    struct Directive {
        std::string target;  // empty: every target
        int level;           // 0 off, 1 error ... 5 trace
    };
    void add(std::string target, int level);

    std::vector<Directive> directives_;  // longest target first
    int max_ = 0;
};

}  // namespace tarvelo::log
