// The identity of a channel endpoint: five texts that belong to the runtime
// and that the library only copies and compares.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "codec/msgpack_reader.h"

namespace tarvelo {

struct EndpointId {
    std::string uuid;
    std::string name;
    std::string channel_name;
    std::string channel_id;
    std::string endpoint_id;

    // From the host: an array of five texts or a map by snake_case field name.
    static Result<EndpointId, mp::DecodeError> deserialize(mp::MessageReader& reader);

    // EndpointId { uuid: "..", name: "..", channel_name: "..", channel_id: "..", endpoint_id: ".." }
    void fmt_debug(std::string& out) const;
    std::string debug() const;

    // A deep copy; the copy constructor does the same.
    EndpointId clone() const { return *this; }

    // The JSON form towards the runtime: an object with the keys uuid, name,
    // channelName, channelId and endpointId. Reading never fails: a field
    // whose member is missing or not a string is empty, also when the value
    // is not an object at all.
    static EndpointId from_json(const nlohmann::json& value);
    // Replaces all five fields by the same rule.
    void assign_from_json(const nlohmann::json& value);
    // Exactly the five keys, each a string, empty ones included.
    nlohmann::json to_json() const;

    friend bool operator==(const EndpointId&, const EndpointId&) = default;
};

}  // namespace tarvelo
