/*
 * Tests EndpointId's JSON mapping. from_json reads the five camelCase keys and takes only string
 * values, leaving every other field empty, and every field empty when the input is not an object.
 * assign_from_json replaces all five fields by the same rules, and to_json writes five strings in
 * sorted key order that read back to the same value.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "connection/endpoint_id.h"

namespace {

using nlohmann::json;
using tarvelo::EndpointId;

// All five fields set, in the order uuid, name, channelName, channelId, endpointId.
const EndpointId kFilled{"u-1", "app", "chan", "chan-id", "ep-1"};

struct ReadCase {
    const char* name;
    json value;
    EndpointId expected;
};

TEST(EndpointIdJson, ReadsStringMembersOnly) {
    const ReadCase cases[] = {
        {"all five",
         {{"uuid", "u-1"}, {"name", "app"}, {"channelName", "chan"}, {"channelId", "chan-id"}, {"endpointId", "ep-1"}},
         kFilled},
        {"others ignored, snake_case keys are not ours",
         {{"uuid", "u"}, {"channel_name", "x"}, {"extra", 1}, {"endpointId", ""}},
         {"u", "", "", "", ""}},
        {"non-strings read as empty, numbers are not converted",
         {{"uuid", "u"}, {"name", 5}, {"channelName", nullptr}, {"channelId", json::array({"c"})},
          {"endpointId", {{"id", "e"}}}},
         {"u", "", "", "", ""}},
        {"booleans", {{"uuid", true}, {"name", false}}, {"", "", "", "", ""}},
        {"texts kept as they are", {{"uuid", " spaced\n "}, {"name", "\xc3\xbc"}},
         {" spaced\n ", "\xc3\xbc", "", "", ""}},
        {"array", json::array({"u-1", "app", "chan", "chan-id", "ep-1"}), {}},
        {"null", nullptr, {}},
        {"string", "u-1", {}},
        {"number", 7, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EndpointId::from_json(c.value), c.expected);
    }
}

// Keys missing from the input clear their fields instead of keeping the old values, and a
// non-object clears them all.
TEST(EndpointIdJson, AssignReplacesEveryField) {
    EndpointId id = kFilled;
    id.assign_from_json(json{{"channelId", "new-id"}});
    EXPECT_EQ(id, (EndpointId{"", "", "", "new-id", ""}));

    id = kFilled;
    id.assign_from_json(json::array());
    EXPECT_EQ(id, EndpointId{});

    id = kFilled;
    id.assign_from_json(
        json{{"uuid", "a"}, {"name", "b"}, {"channelName", "c"}, {"channelId", "d"}, {"endpointId", "e"}});
    EXPECT_EQ(id, (EndpointId{"a", "b", "c", "d", "e"}));
}

// nlohmann::json's default object keeps keys sorted, which gives the alphabetical order in dump().
TEST(EndpointIdJson, WritesFiveStringsInKeyOrder) {
    EXPECT_EQ(EndpointId{}.to_json().dump(),
              R"({"channelId":"","channelName":"","endpointId":"","name":"","uuid":""})");
    EXPECT_EQ(kFilled.to_json().dump(),
              R"({"channelId":"chan-id","channelName":"chan","endpointId":"ep-1","name":"app","uuid":"u-1"})");
    // Round trip.
    EXPECT_EQ(EndpointId::from_json(kFilled.to_json()), kFilled);
}

}  // namespace
