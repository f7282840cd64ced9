/*
 * Converts an endpoint identity between three forms: a MessagePack record from the host, read
 * through a static field table; a debug text; and a JSON object with camelCase keys. When reading
 * the JSON, a member that is missing or not a string becomes an empty field.
 */
#include "connection/endpoint_id.h"

#include <nlohmann/json.hpp>

#include "base/debug_text.h"

namespace tarvelo {

namespace {

// Every failed check gives an empty string, so a caller cannot tell a missing member from an empty
// one; for example {"uuid": 5} gives an empty uuid.
std::string string_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return {};
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

Result<EndpointId, mp::DecodeError> EndpointId::deserialize(mp::MessageReader& r) {
    // Static, so the table is built once. The names are the snake_case ones the map form is
    // matched against, not the camelCase keys of the JSON form.
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&EndpointId::uuid>("uuid"),
        mp::field<&EndpointId::name>("name"),
        mp::field<&EndpointId::channel_name>("channel_name"),
        mp::field<&EndpointId::channel_id>("channel_id"),
        mp::field<&EndpointId::endpoint_id>("endpoint_id"),
    };
    static constexpr mp::RecordDesc kRecord{"EndpointId", kFields};
    return mp::read_record<EndpointId>(r, kRecord);
}

void EndpointId::fmt_debug(std::string& out) const {
    out += "EndpointId { uuid: ";
    append_quoted(out, uuid);
    out += ", name: ";
    append_quoted(out, name);
    out += ", channel_name: ";
    append_quoted(out, channel_name);
    out += ", channel_id: ";
    append_quoted(out, channel_id);
    out += ", endpoint_id: ";
    append_quoted(out, endpoint_id);
    out += " }";
}

std::string EndpointId::debug() const {
    std::string out;
    fmt_debug(out);
    return out;
}

EndpointId EndpointId::from_json(const nlohmann::json& value) {
    EndpointId id;
    id.assign_from_json(value);
    return id;
}

// All five fields are overwritten, so nothing from an earlier value survives, even when the JSON
// lacks the member.
void EndpointId::assign_from_json(const nlohmann::json& value) {
    uuid = string_member(value, "uuid");
    name = string_member(value, "name");
    channel_name = string_member(value, "channelName");
    channel_id = string_member(value, "channelId");
    endpoint_id = string_member(value, "endpointId");
}

nlohmann::json EndpointId::to_json() const {
    // nlohmann::json orders the keys: channelId, channelName, endpointId, name, uuid.
    return nlohmann::json{
        {"uuid", uuid},
        {"name", name},
        {"channelName", channel_name},
        {"channelId", channel_id},
        {"endpointId", endpoint_id},
    };
}

}  // namespace tarvelo
