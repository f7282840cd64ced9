/*
 * Produces the names and debug texts of adapter events. name() looks up a table by the variant's
 * index. fmt_debug picks the held alternative and writes its fields through FieldWriter, which
 * opens with the name and a brace and closes the brace when it goes out of scope. Alternatives
 * without fields print the name alone.
 */
#include "connection/events.h"

#include <iterator>

#include "base/debug_text.h"
#include "codec/json_debug.h"

namespace tarvelo {

namespace {

// Indexed by the variant's index, so the order has to match the alternatives in
// AdapterEvent::Variant; the static_assert below catches a count mismatch, not a reordering.
constexpr std::string_view kNames[] = {
    "None",
    "AdapterConnected",
    "AdapterDisconnected",
    "InternalChannelMessage",
    "ChannelMessage",
    "ChannelProviderMessage",
    "InternalProviderClientConnected",
    "ProviderClientConnected",
    "ProviderClientDisconnected",
    "ChannelConnected",
    "ChannelDisconnected",
};
static_assert(std::size(kNames) == std::variant_size_v<AdapterEvent::Variant>);

// Writes "Name { field: value, ... }" one field at a time.
class FieldWriter {
public:
    FieldWriter(std::string& out, std::string_view name) : out_(out) {
        out_ += name;
        out_ += " {";
    }
    // Because the brace is closed in the destructor, each branch in fmt_debug keeps its writer
    // local to the branch, so the brace lands after the last field and before anything the caller
    // appends.
    ~FieldWriter() { out_ += " }"; }

    void text(std::string_view field, const std::string& value) {
        begin(field);
        append_quoted(out_, value);
    }
    void id(std::string_view field, const EndpointId& value) {
        begin(field);
        value.fmt_debug(out_);
    }
    void json(std::string_view field, const nlohmann::json& value) {
        begin(field);
        append_json_debug(out_, value);
    }

private:
    void begin(std::string_view field) {
        // The first field gets a single space after the brace and later ones a comma, so two
        // fields print as Name { a: x, b: y }.
        out_ += first_ ? " " : ", ";
        first_ = false;
        out_ += field;
        out_ += ": ";
    }

    std::string& out_;
    bool first_ = true;
};

}  // namespace

std::string_view AdapterEvent::name() const noexcept { return kNames[value_.index()]; }

void AdapterEvent::fmt_debug(std::string& out) const {
    using E = AdapterEvent;
    const std::string_view variant = name();
    // InternalChannelMessage is the only message form that also prints channel_id, the field it
    // alone carries.
    if (const auto* e = std::get_if<E::InternalChannelMessage>(&value_)) {
        FieldWriter w(out, variant);
        w.id("sender", e->sender);
        w.text("channel_name", e->channel_name);
        w.text("channel_id", e->channel_id);
        w.text("action", e->action);
        // payload and correlation go through append_json_debug, so JSON values are rendered by
        // that helper rather than quoted as text.
        w.json("payload", e->payload);
        w.json("correlation", e->correlation);
    } else if (const auto* m = std::get_if<E::ChannelMessage>(&value_)) {
        FieldWriter w(out, variant);
        w.id("sender", m->sender);
        w.text("channel_name", m->channel_name);
        w.text("action", m->action);
        w.json("payload", m->payload);
        w.json("correlation", m->correlation);
    } else if (const auto* p = std::get_if<E::ChannelProviderMessage>(&value_)) {
        FieldWriter w(out, variant);
        w.id("sender", p->sender);
        w.text("channel_name", p->channel_name);
        w.text("action", p->action);
        w.json("payload", p->payload);
        w.json("correlation", p->correlation);
    } else if (const auto* c = std::get_if<E::InternalProviderClientConnected>(&value_)) {
        FieldWriter w(out, variant);
        w.text("channel_name", c->channel_name);
        w.id("client", c->client);
        w.id("provider", c->provider);
        w.json("correlation", c->correlation);
    } else if (const auto* pc = std::get_if<E::ProviderClientConnected>(&value_)) {
        FieldWriter w(out, variant);
        w.text("channel_name", pc->channel_name);
        w.id("client", pc->client);
    } else if (const auto* pd = std::get_if<E::ProviderClientDisconnected>(&value_)) {
        FieldWriter w(out, variant);
        w.text("channel_name", pd->channel_name);
        w.id("client", pd->client);
    } else if (const auto* cc = std::get_if<E::ChannelConnected>(&value_)) {
        FieldWriter w(out, variant);
        w.text("channel_name", cc->channel_name);
        w.id("provider", cc->provider);
    } else if (const auto* cd = std::get_if<E::ChannelDisconnected>(&value_)) {
        FieldWriter w(out, variant);
        w.text("channel_name", cd->channel_name);
        w.id("provider", cd->provider);
    } else {
        out += variant;
    }
}

std::string AdapterEvent::debug() const {
    std::string out;
    fmt_debug(out);
    return out;
}

}  // namespace tarvelo
