#pragma once

#include "common/io.h"
#include "image/bgra_image.h"

#include <cstddef>
#include <cstdint>
#include <span>

constexpr std::size_t bmp_header_size = 54;

// Fills the 54-byte header of an uncompressed 32-bit bottom-up BMP for image,
// made from an entry of stored_size bytes (the BMP is stored_size + 38 long).
void build_bmp_header(std::span<std::uint8_t, bmp_header_size> header, const BgraImage& image,
                      std::uint32_t stored_size);

// Writes the BMP for the image entry whose data start at data_offset in the
// archive to out_fd, from its start: the header, then the rows bottom row
// first. Rows are read in groups through scratch, so memory does not grow
// with the image. Where the rows fit in scratch they are written with
// positioned writes, and out_fd's position is then left where it was.
// Returns 0, or -1 with failure telling which side failed.
[[nodiscard]] int write_bmp(int out_fd, int archive_fd, std::uint64_t data_offset, std::uint32_t stored_size,
              const BgraImage& image, std::span<std::uint8_t> scratch, IoFailure& failure);
