// The KZL launcher image that the library carries and writes out: by default
// the stand-in launcher of tools/kzl_standin, or the real launcher named by
// the build option TARVELO_KZL_IMAGE.
#pragma once

#include <cstdint>
#include <span>

namespace tarvelo {

std::span<const std::uint8_t> kzl_image() noexcept;

}  // namespace tarvelo
