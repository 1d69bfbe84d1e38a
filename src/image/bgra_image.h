#pragma once

#include <cstdint>
#include <span>

// A raw image entry: "BGRA", 4 bytes not interpreted, u32 width, u32 height,
// then width x height pixels of 4 bytes, rows from top to bottom.
constexpr std::uint64_t bgra_header_size = 16;

struct BgraImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

enum class ImageKind {
    untagged,    // does not begin with "BGRA": written as stored
    image,       // a well-formed image: converted to BMP
    malformed,   // tagged, but not an image we can convert: written as stored
};

// Decides what a file entry is from its first bytes. head holds the start of
// the entry's data (all of it, or at least bgra_header_size bytes);
// stored_size is the entry's full size. Fills image for ImageKind::image.
[[nodiscard]] ImageKind classify_entry(std::span<const std::uint8_t> head, std::uint64_t stored_size, BgraImage& image);
