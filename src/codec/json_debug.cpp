#include "codec/json_debug.h"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/debug_text.h"

namespace tarvelo {

namespace {

using Json = nlohmann::json;
using Type = Json::value_t;

// Writes a value that holds no other values.
void append_scalar(std::string& out, const Json& value) {
    switch (value.type()) {
        case Type::boolean:
            out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
            return;
        case Type::number_float:
            // JSON has no text for these; the writer puts null.
            if (!std::isfinite(value.get<double>())) break;
            [[fallthrough]];
        case Type::number_integer:
        case Type::number_unsigned:
            // As the JSON writer prints it: integers plainly, floats in their
            // shortest round-trip form (1.0 stays 1.0).
            out += "Number(";
            out += value.dump();
            out += ')';
            return;
        case Type::string:
            out += "String(";
            append_quoted(out, value.get_ref<const std::string&>());
            out += ')';
            return;
        case Type::binary: {
            // Not a JSON value; shown as the array of its bytes.
            out += "Array [";
            bool first = true;
            for (const auto byte : value.get_binary()) {
                if (!first) out += ", ";
                first = false;
                out += "Number(" + std::to_string(byte) + ')';
            }
            out += ']';
            return;
        }
        default:
            break;
    }
    out += "Null";
}

// One open array or object and how far it has been written.
struct Frame {
    const Json* container;
    Json::const_iterator next;
};

}  // namespace

// Iterative, so that a deeply nested value from the runtime cannot exhaust
// the stack of a log line.
void append_json_debug(std::string& out, const Json& value) {
    std::vector<Frame> stack;
    const Json* pending = &value;
    while (true) {
        if (pending != nullptr) {
            const Json& v = *pending;
            pending = nullptr;
            if (v.is_array()) {
                out += "Array [";
                stack.push_back({&v, v.cbegin()});
            } else if (v.is_object()) {
                // nlohmann::json keeps members in ascending key order.
                out += "Object {";
                stack.push_back({&v, v.cbegin()});
            } else {
                append_scalar(out, v);
            }
        }
        if (stack.empty()) return;
        Frame& top = stack.back();
        const bool object = top.container->is_object();
        if (top.next == top.container->cend()) {
            out += object ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (top.next != top.container->cbegin()) out += ", ";
        if (object) {
            append_quoted(out, top.next.key());
            out += ": ";
        }
        pending = &*top.next;
        ++top.next;
    }
}

std::string json_debug(const Json& value) {
    std::string out;
    append_json_debug(out, value);
    return out;
}

}  // namespace tarvelo
