// The identity of a channel endpoint: five texts that belong to the runtime
// and that the library only copies and compares.
#pragma once

#include <string>

#include "support/msgpack_reader.h"
#include "support/result.h"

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

    // The JSON forms (camelCase keys) towards the runtime live beside these.

    friend bool operator==(const EndpointId&, const EndpointId&) = default;
};

}  // namespace tarvelo
