// Runs a helper program with a chosen environment and reads its standard
// output, for tests that need a fresh process.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace host {

struct ChildOutcome {
    int exit_code = -1;
    std::string output;  // standard output; standard error is inherited
};

// The environment is the test's own, without the variables in `unset`,
// with those in `set` (set wins). Arguments must not contain blanks or
// quotes.
ChildOutcome run_child(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& unset,
                       const std::vector<std::pair<std::string, std::string>>& set);

}  // namespace host
