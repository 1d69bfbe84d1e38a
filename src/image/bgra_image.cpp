#include "image/bgra_image.h"

#include "base/byte_order.h"

#include <cstring>

namespace {

constexpr std::uint32_t largest_dimension = 0x7fffffff;  // larger reads as a negative BMP height
constexpr std::uint64_t largest_bmp = 0xffffffff;        // the BMP's file size field is a u32
constexpr std::uint64_t bmp_growth = 38;                 // 54-byte header in place of the 16-byte one

}  // namespace

ImageKind classify_entry(std::span<const std::uint8_t> head, std::uint64_t stored_size, BgraImage& image)
{
    if (stored_size < 4 || head.size() < 4 || std::memcmp(head.data(), "BGRA", 4) != 0)
        return ImageKind::untagged;
    if (stored_size < bgra_header_size || head.size() < bgra_header_size)
        return ImageKind::malformed;
    std::uint32_t width = get_u32(head.data() + 8);
    std::uint32_t height = get_u32(head.data() + 12);
    if (width > largest_dimension || height > largest_dimension)
        return ImageKind::malformed;
    std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;  // < 2^62, no wrap-around
    if (pixels > (stored_size - bgra_header_size) / 4 || pixels * 4 != stored_size - bgra_header_size)
        return ImageKind::malformed;
    if (stored_size + bmp_growth > largest_bmp)
        return ImageKind::malformed;
    image.width = width;
    image.height = height;
    return ImageKind::image;
}
