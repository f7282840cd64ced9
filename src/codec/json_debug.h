// The one-line debug form of a JSON value, for log lines:
// Null, Bool(true), Number(1.5), String("a"), Array [..], Object {"k": ..}.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarvelo {

void append_json_debug(std::string& out, const nlohmann::json& value);
std::string json_debug(const nlohmann::json& value);

}  // namespace tarvelo
