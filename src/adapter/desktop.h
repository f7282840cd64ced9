// The desktop operations: the runtime's version and launching an
// application from a manifest URL, sent through the adapter's second pair of
// handles to the shared states.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "connection/errors.h"
#include "connection/options.h"
#include "connection/send_action.h"

namespace tarvelo {

struct Desktop {
    SharedConnection connection;
    SharedPendingAcks pending_acks;

    // Unknown "get_version error", or ResultParseError when the data is not
    // a string.
    boost::asio::awaitable<Result<std::string, AdapterError>> get_version();
    // The acknowledgement's data (null when absent); Unknown "launch_manifest
    // error" on any failure.
    boost::asio::awaitable<Result<nlohmann::json, AdapterError>> launch_manifest(
        std::string manifest_url, std::optional<KzlOptions> kzl_options);
};

// {"kzlOptions": the options' JSON form or null, "manifestUrl": url}
nlohmann::json launch_manifest_payload(const std::string& manifest_url, const std::optional<KzlOptions>& kzl_options);

}  // namespace tarvelo
