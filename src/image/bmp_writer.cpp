#include "image/bmp_writer.h"

#include "base/byte_order.h"

#include <algorithm>
#include <cstring>

void build_bmp_header(std::span<std::uint8_t, bmp_header_size> header, const BgraImage& image,
                      std::uint32_t stored_size)
{
    std::uint8_t* p = header.data();
    std::memset(p, 0, bmp_header_size);
    p[0] = 'B';
    p[1] = 'M';
    put_u32(p + 2, stored_size + 38);   // file size
    put_u32(p + 10, bmp_header_size);   // offset of the pixel data
    put_u32(p + 14, 40);                // information header size
    put_u32(p + 18, image.width);
    put_u32(p + 22, image.height);      // positive: rows stored bottom-up
    put_u16(p + 26, 1);                 // planes
    put_u16(p + 28, 32);                // bits per pixel
}

int write_bmp(int out_fd, int archive_fd, std::uint64_t data_offset, std::uint32_t stored_size,
              const BgraImage& image, std::span<std::uint8_t> scratch, IoFailure& failure)
{
    std::uint8_t header[bmp_header_size];
    build_bmp_header(header, image, stored_size);
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(image.width) * 4;
    if (row_bytes == 0 || image.height == 0)
        return write_full(out_fd, header, failure);
    const std::uint64_t pixels_offset = data_offset + bgra_header_size;

    if (row_bytes > scratch.size()) {
        // A row wider than the buffer: copy each row, bottom first, in one piece.
        if (write_full(out_fd, header, failure) != 0)
            return -1;
        std::uint64_t out_offset = bmp_header_size;
        for (std::uint64_t row = image.height; row-- > 0;) {
            if (copy_span(archive_fd, pixels_offset + row * row_bytes, row_bytes, out_fd, out_offset, scratch,
                           failure) != 0)
                return -1;
            out_offset += row_bytes;
        }
        return 0;
    }

    // Source rows [first, end) are contiguous: read them at once, first
    // row on, so that the kernel's read-ahead (forward only) brings the
    // next group in while this one is written. In the BMP the group's rows
    // are reversed and sit height - end rows after the header: the file is
    // written from its end back to its start, the header going out with the
    // last group.
    constexpr std::size_t max_pieces = 1023;   // with the header, one pwritev's worth
    IoPiece pieces[max_pieces + 1];
    const std::uint64_t rows_per_group = std::min<std::uint64_t>(scratch.size() / row_bytes, max_pieces);
    std::uint64_t first = 0;
    while (first < image.height) {
        if (stop_if_interrupted(failure) != 0)
            return -1;
        const std::uint64_t count = std::min(rows_per_group, image.height - first);
        const std::uint64_t end = first + count;
        std::span<std::uint8_t> group = scratch.first(static_cast<std::size_t>(count * row_bytes));
        if (pread_full(archive_fd, group, pixels_offset + first * row_bytes, failure) != 0)
            return -1;
        std::size_t used = 0;
        std::uint64_t out_offset = bmp_header_size + (image.height - end) * row_bytes;
        if (end == image.height) {
            pieces[used++] = IoPiece{header, bmp_header_size};
            out_offset = 0;
        }
        for (std::uint64_t i = 0; i < count; ++i)
            pieces[used++] = IoPiece{group.data() + (count - 1 - i) * row_bytes, static_cast<std::size_t>(row_bytes)};
        if (pwritev_full(out_fd, std::span<const IoPiece>(pieces, used), out_offset, failure) != 0)
            return -1;
        first = end;
    }
    return 0;
}
