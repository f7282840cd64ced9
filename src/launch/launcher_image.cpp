#include "launch/launcher_image.h"

// Defined by the generated kzl_image_data.c, which includes the image's bytes
// with .incbin.
extern "C" const std::uint8_t tarvelo_kzl_image_begin[];
extern "C" const std::uint8_t tarvelo_kzl_image_end[];

namespace tarvelo {

std::span<const std::uint8_t> kzl_image() noexcept {
    return {tarvelo_kzl_image_begin, static_cast<std::size_t>(tarvelo_kzl_image_end - tarvelo_kzl_image_begin)};
}

}  // namespace tarvelo
