#include "common/io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Linux moves at most this much in one read, write or copy call.
constexpr std::uint64_t max_transfer = 0x7ffff000;

int fail(IoFailure& failure, IoSide side, int error)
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

int copy_through_buffer(int in_fd, std::uint64_t offset, std::uint64_t length, int out_fd,
                        std::span<std::uint8_t> scratch, IoFailure& failure)
{
    while (length > 0) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, scratch.size()));
        std::span<std::uint8_t> piece = scratch.first(chunk);
        if (pread_full(in_fd, piece, offset, failure) != 0)
            return -1;
        if (write_full(out_fd, piece, failure) != 0)
            return -1;
        offset += chunk;
        length -= chunk;
    }
    return 0;
}

}  // namespace

int pread_full(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset, IoFailure& failure)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - done, max_transfer));
        ssize_t got = ::pread(fd, bytes.data() + done, want, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(failure, IoSide::read, errno);
        }
        if (got == 0)
            return fail(failure, IoSide::read, 0);
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

int write_full(int fd, std::span<const std::uint8_t> bytes, IoFailure& failure)
{
    IoPiece piece{bytes.data(), bytes.size()};
    return writev_full(fd, std::span<const IoPiece>(&piece, 1), failure);
}

int writev_full(int fd, std::span<const IoPiece> pieces, IoFailure& failure)
{
    constexpr std::size_t batch = 64;
    iovec vec[batch];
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
            vec[used].iov_base = const_cast<std::uint8_t*>(pieces[i].data + start);
            vec[used].iov_len = length;
            total += length;
            ++used;
        }
        if (used == 0)
            break;
        ssize_t put = ::writev(fd, vec, static_cast<int>(used));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return fail(failure, IoSide::write, errno);
        }
        if (put == 0)
            return fail(failure, IoSide::write, ENOSPC);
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

int copy_range(int in_fd, std::uint64_t offset, std::uint64_t length, int out_fd,
               std::span<std::uint8_t> scratch, IoFailure& failure)
{
    while (length > 0) {
        off_t in_offset = static_cast<off_t>(offset);
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, max_transfer));
        ssize_t copied = ::copy_file_range(in_fd, &in_offset, out_fd, nullptr, want, 0);
        if (copied > 0) {
            offset += static_cast<std::uint64_t>(copied);
            length -= static_cast<std::uint64_t>(copied);
            continue;
        }
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && !copy_unsupported(errno))
            return fail(failure, IoSide::write, errno);
        // Unsupported here, or 0 bytes (end of input, or a file system that
        // will not say): plain reads and writes tell which side is at fault.
        return copy_through_buffer(in_fd, offset, length, out_fd, scratch, failure);
    }
    return 0;
}
