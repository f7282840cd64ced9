/*
 * Reads an EndpointId from the host's MessagePack through a table of field descriptions, and
 * writes its debug text.
 */
#include "adapter/endpoint_id.h"

#include "support/debug_text.h"

namespace tarvelo {

Result<EndpointId, mp::DecodeError> EndpointId::deserialize(mp::MessageReader& r) {
    // The table order gives the positions in the array form (uuid first, endpoint_id last), and
    // the names are the keys of the map form.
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

// Appends to `out` rather than replacing it, so the text can go inside a larger debug line;
// debug() starts from an empty string.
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

}  // namespace tarvelo
