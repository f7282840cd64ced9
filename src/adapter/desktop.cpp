/*
 * Sends the desktop actions through send_action_and_wait on the shared connection and
 * acknowledgement table, then reads the "data" member of the acknowledgement. get_version requires
 * that member to be a string, while launch_manifest passes it on whatever its type.
 */
#include "adapter/desktop.h"

#include <utility>

#include "codec/json.h"

namespace tarvelo {

namespace asio = boost::asio;
using json = nlohmann::json;

json launch_manifest_payload(const std::string& manifest_url, const std::optional<KzlOptions>& kzl_options) {
    json payload = json::object();
    // With no options the key is still present, holding an explicit JSON null.
    payload["kzlOptions"] = kzl_options ? kzl_options->serialize() : json();
    payload["manifestUrl"] = manifest_url;
    return payload;
}

asio::awaitable<Result<std::string, AdapterError>> Desktop::get_version() {
    auto answer = co_await send_action_and_wait(connection, pending_acks, "get-version", json::object());
    // Every failure of the send or the wait maps to this one Unknown text, so the cause is lost.
    if (!answer) co_return Err(AdapterError::unknown("get_version error"));
    const json* data = json_member(*answer, "data");
    // A missing data member and a non-string one both give ResultParseError.
    if (data == nullptr || !data->is_string()) co_return Err(AdapterError::result_parse_error());
    co_return data->get<std::string>();
}

asio::awaitable<Result<json, AdapterError>> Desktop::launch_manifest(std::string manifest_url,
                                                                    std::optional<KzlOptions> kzl_options) {
    auto answer = co_await send_action_and_wait(connection, pending_acks, "launch-manifest",
                                                launch_manifest_payload(manifest_url, kzl_options));
    if (!answer) co_return Err(AdapterError::unknown("launch_manifest error"));
    const json* data = json_member(*answer, "data");
    // A missing data member gives null rather than an error.
    co_return data != nullptr ? *data : json();
}

}  // namespace tarvelo
