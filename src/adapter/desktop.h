// The desktop operations: the runtime's version and launching an
// application from a manifest URL. They are members of TarveloAdapter
// (get_version, launch_manifest), defined in desktop.cpp, and send through
// the adapter's Desktop handles.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "adapter/options.h"

namespace tarvelo {

// {"kzlOptions": the options' JSON form or null, "manifestUrl": url}
nlohmann::json launch_manifest_payload(const std::string& manifest_url, const std::optional<KzlOptions>& kzl_options);

}  // namespace tarvelo
