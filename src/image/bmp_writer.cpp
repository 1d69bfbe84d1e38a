#include "image/bmp_writer.h"

#include "common/byte_order.h"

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

namespace {

// How far ahead of the reads the rows of an image are asked for.
constexpr std::uint64_t read_window = 8u << 20;

}  // namespace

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
            if (copy_range(archive_fd, pixels_offset + row * row_bytes, row_bytes, out_fd, out_offset, scratch,
                           failure) != 0)
                return -1;
            out_offset += row_bytes;
        }
        return 0;
    }

    // Source rows [first, end) are contiguous; read them at once and write
    // them back in reverse order, the header going out with the first group.
    constexpr std::size_t max_pieces = 1023;   // with the header, one writev's worth
    IoPiece pieces[max_pieces + 1];
    const std::uint64_t rows_per_group = std::min<std::uint64_t>(scratch.size() / row_bytes, max_pieces);
    // The rows are read from the last to the first, which the kernel's
    // read-ahead (forward only) does not foresee: ask for the rows a window
    // ahead of the reads, so that from a cold cache they come in while
    // earlier groups are written out.
    const std::uint64_t window_rows = std::max<std::uint64_t>(read_window / row_bytes, rows_per_group);
    std::uint64_t hinted = image.height;   // rows [hinted, height) asked for
    std::uint64_t end = image.height;
    bool header_pending = true;
    while (end > 0) {
        std::uint64_t count = std::min(rows_per_group, end);
        std::uint64_t first = end - count;
        if (hinted > 0 && first < hinted + window_rows / 2) {
            const std::uint64_t low = first > window_rows ? first - window_rows : 0;
            sys::hint_will_read(archive_fd, pixels_offset + low * row_bytes, (hinted - low) * row_bytes);
            hinted = low;
        }
        std::span<std::uint8_t> group = scratch.first(static_cast<std::size_t>(count * row_bytes));
        if (pread_full(archive_fd, group, pixels_offset + first * row_bytes, failure) != 0)
            return -1;
        std::size_t used = 0;
        if (header_pending)
            pieces[used++] = IoPiece{header, bmp_header_size};
        for (std::uint64_t i = 0; i < count; ++i)
            pieces[used++] = IoPiece{group.data() + (count - 1 - i) * row_bytes, static_cast<std::size_t>(row_bytes)};
        if (writev_full(out_fd, std::span<const IoPiece>(pieces, used), failure) != 0)
            return -1;
        header_pending = false;
        end = first;
    }
    return 0;
}
