#include "common/io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

using sys::max_transfer;

constexpr std::uint64_t page_size = 4096;

// The most one copy_file_range call is asked for: the kernel's copy cannot
// be stopped midway, and an interruption must stop a large copy within
// milliseconds.
constexpr std::uint64_t kernel_copy_piece = 8 << 20;

[[nodiscard]] int fail(IoFailure& failure, IoSide side, int error)
{
    failure.side = side;
    failure.error = error;
    return -1;
}

// Errors after which copy_file_range may still work through plain reads and
// writes: the kernel or a file system does not offer the copy for this pair.
bool copy_unsupported(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
           error == EBADF || error == EPERM || error == ETXTBSY || error == EIO;
}

// Copies through scratch to out_offset: with positioned writes, or at
// out_fd's current position, which is then out_offset.
[[nodiscard]]
int copy_through_buffer(int in_fd, std::uint64_t offset, std::uint64_t length, int out_fd,
                        std::uint64_t out_offset, std::span<std::uint8_t> scratch, IoFailure& failure,
                        bool positioned = false)
{
    std::span<std::uint8_t> buffer = copy_buffer_for(scratch, offset, out_offset);
    while (length > 0) {
        if (stop_if_interrupted(failure) != 0)
            return -1;
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        std::span<std::uint8_t> piece = buffer.first(chunk);
        if (pread_full(in_fd, piece, offset, failure) != 0)
            return -1;
        const IoPiece whole{piece.data(), chunk};
        if (positioned ? pwritev_full(out_fd, std::span<const IoPiece>(&whole, 1), out_offset, failure)
                       : write_full(out_fd, piece, failure))
            return -1;
        offset += chunk;
        out_offset += chunk;
        length -= chunk;
    }
    return 0;
}

}  // namespace

int stop_if_interrupted(IoFailure& failure)
{
    return sys::interruption() != 0 ? fail(failure, IoSide::interrupted, 0) : 0;
}

int pread_full(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset, IoFailure& failure)
{
    std::size_t got = 0;
    return pread_at_least(fd, bytes, offset, bytes.size(), got, failure);
}

int pread_at_least(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset, std::size_t minimum,
                   std::size_t& got, IoFailure& failure)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - done, max_transfer));
        const std::int64_t count = sys::read_at(fd, bytes.data() + done, want, offset + done);
        const int error = count < 0 ? errno : 0;
        if (error == EINTR)
            continue;
        if (count <= 0) {
            if (done >= minimum)
                break;
            return fail(failure, IoSide::read, error);
        }
        done += static_cast<std::size_t>(count);
        // A short read of a regular file means its end is near; do not ask
        // again for bytes nobody needs.
        if (static_cast<std::size_t>(count) < want && done >= minimum)
            break;
    }
    got = done;
    return 0;
}

int write_full(int fd, std::span<const std::uint8_t> bytes, IoFailure& failure)
{
    IoPiece piece{bytes.data(), bytes.size()};
    return writev_full(fd, std::span<const IoPiece>(&piece, 1), failure);
}

namespace {

// Writes pieces at the current position (offset < 0) or from offset on.
[[nodiscard]] int write_all_pieces(int fd, std::span<const IoPiece> pieces, std::int64_t offset, IoFailure& failure)
{
    constexpr std::size_t batch = sys::max_pieces;
    IoPiece vec[batch];
    std::size_t index = 0;     // first piece not yet fully written
    std::size_t skip = 0;      // bytes of pieces[index] already written
    while (index < pieces.size()) {
        std::size_t used = 0;
        std::uint64_t total = 0;
        for (std::size_t i = index; i < pieces.size() && used < batch && total < max_transfer; ++i) {
            std::size_t start = i == index ? skip : 0;
            std::size_t length = pieces[i].length - start;
            if (length == 0)
                continue;
            length = static_cast<std::size_t>(std::min<std::uint64_t>(length, max_transfer - total));
            vec[used] = IoPiece{pieces[i].data + start, length};
            total += length;
            ++used;
        }
        if (used == 0)
            break;
        const std::int64_t put = offset < 0 ? sys::write_pieces(fd, vec, used)
                                             : sys::write_pieces_at(fd, vec, used, static_cast<std::uint64_t>(offset));
        if (put < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            return fail(failure, IoSide::write, error);
        }
        if (put == 0)
            return fail(failure, IoSide::write, ENOSPC);
        if (offset >= 0)
            offset += put;
        // Advance past what the kernel took.
        std::size_t left = static_cast<std::size_t>(put);
        while (left > 0 && index < pieces.size()) {
            std::size_t rest = pieces[index].length - skip;
            if (left < rest) {
                skip += left;
                left = 0;
            } else {
                left -= rest;
                ++index;
                skip = 0;
            }
        }
        while (index < pieces.size() && pieces[index].length == skip) {
            ++index;
            skip = 0;
        }
    }
    return 0;
}

}  // namespace

int writev_full(int fd, std::span<const IoPiece> pieces, IoFailure& failure)
{
    return write_all_pieces(fd, pieces, -1, failure);
}

int pwritev_full(int fd, std::span<const IoPiece> pieces, std::uint64_t offset, IoFailure& failure)
{
    if (offset > static_cast<std::uint64_t>(INT64_MAX))
        return fail(failure, IoSide::write, EFBIG);
    return write_all_pieces(fd, pieces, static_cast<std::int64_t>(offset), failure);
}

std::span<std::uint8_t> copy_buffer_for(std::span<std::uint8_t> scratch, std::uint64_t source,
                                        std::uint64_t destination)
{
    if (scratch.size() < 2 * page_size)
        return scratch;
    // Where the bytes sit in the buffer decides the page offsets of both
    // copies: page cache to buffer, then buffer to page cache. Start the
    // buffer at the source's page offset, so the first copy is aligned,
    // unless the second would then write just ahead of where it reads
    // (destination 1 to 63 bytes past the source, modulo the page size):
    // such a copy stalls on false store-to-load dependencies (4K aliasing)
    // and ran at half speed in our measurements. Then put both copies half a
    // page apart instead.
    const std::uint64_t shift = (destination - source) % page_size;
    const std::uint64_t lead = shift > 0 && shift < 64 ? page_size / 2 : 0;
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(scratch.data());
    const std::size_t start = static_cast<std::size_t>((source + lead - address) % page_size);
    // Whole pages, so that every chunk keeps the same page offsets, and
    // whole units where there is room for one.
    std::size_t length = (scratch.size() - start) / page_size * page_size;
    if (length >= copy_chunk_unit)
        length = length / copy_chunk_unit * copy_chunk_unit;
    return scratch.subspan(start, length);
}

int copy_span(int in_fd, std::uint64_t offset, std::uint64_t length, int out_fd, std::uint64_t out_offset,
               std::span<std::uint8_t> scratch, IoFailure& failure)
{
    // The kernel copies page by page: when source and destination do not
    // share their page offset, it handles every page in two pieces, which on
    // ext4 takes half as long again as reading into a buffer and writing it
    // out. There, and wherever the kernel will not copy, use the buffer.
    if ((offset - out_offset) % page_size != 0)
        return copy_through_buffer(in_fd, offset, length, out_fd, out_offset, scratch, failure);
    while (length > 0) {
        if (stop_if_interrupted(failure) != 0)
            return -1;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kernel_copy_piece));
        const std::int64_t copied = sys::copy_range(in_fd, offset, out_fd, want);
        const int error = copied < 0 ? errno : 0;
        if (copied > 0) {
            offset += static_cast<std::uint64_t>(copied);
            out_offset += static_cast<std::uint64_t>(copied);
            length -= static_cast<std::uint64_t>(copied);
            continue;
        }
        if (error == EINTR)
            continue;
        if (copied < 0 && !copy_unsupported(error))
            return fail(failure, IoSide::write, error);
        // Unsupported here, or 0 bytes (end of input, or a file system that
        // will not say): plain reads and writes tell which side is at fault.
        return copy_through_buffer(in_fd, offset, length, out_fd, out_offset, scratch, failure);
    }
    return 0;
}

int copy_span_at(int in_fd, std::uint64_t offset, std::uint64_t length, int out_fd, std::uint64_t out_offset,
                  std::span<std::uint8_t> scratch, IoFailure& failure)
{
    return copy_through_buffer(in_fd, offset, length, out_fd, out_offset, scratch, failure, true);
}
