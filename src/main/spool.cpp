#include "main/spool.h"

#include "common/io.h"
#include "system/system.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace {

// Pipes hand over at most a page or a few at a time; the buffer gathers
// them into writes of this size.
constexpr std::size_t spool_buffer_size = 1 << 20;

// Reads from stream into buffer until it is full or the stream ends.
// Returns the count, or -1 with errno set.
std::int64_t fill(int stream, std::span<std::uint8_t> buffer, bool& ended)
{
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const std::int64_t got = sys::read_next(stream, buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0) {
            ended = true;
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(filled);
}

}  // namespace

int spool_if_stream(UniqueFd& archive, IndexError& error)
{
    if (!sys::is_stream(archive.fd))
        return 0;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[spool_buffer_size]);
    if (!buffer)
        return set_read_failed(error, ENOMEM);
    UniqueFd copy(sys::create_temporary_file());
    if (copy.fd < 0)
        return set_read_failed(error, errno);
    std::uint64_t copied = 0;
    std::uint64_t needed = archive_header_size;
    bool ended = false;
    while (!ended && copied < needed) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(spool_buffer_size, needed - copied));
        const std::int64_t got = fill(archive.fd, std::span<std::uint8_t>(buffer.get(), want), ended);
        if (got < 0)
            return set_read_failed(error, errno);
        IoFailure failure;
        if (write_full(copy.fd, std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(got)), failure) !=
            0)
            return set_read_failed(error, failure.error != 0 ? failure.error : EIO);
        copied += static_cast<std::uint64_t>(got);
        if (ended || copied < needed)
            continue;
        // The headers in so far tell how much more the archive holds.
        const std::uint64_t reached = needed;
        if (archive_length_needed(copy.fd, copied, needed, error) != 0)
            return -1;
        // Refused before it is copied when the claim would not fit beside
        // what is in already.
        std::uint64_t room = 0;
        if (needed > reached && sys::free_space(copy.fd, room) == 0 && needed - copied > room)
            return set_read_failed(error, ENOSPC);
    }
    archive = std::move(copy);
    return 0;
}
