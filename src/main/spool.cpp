/*
 * Copies a forward-only archive into a temporary file, filling one buffer and writing it out in
 * turn until the stream ends. The caller's descriptor changes only after the last write, so a
 * failure leaves it in place.
 */
#include "main/spool.h"

#include "common/io.h"
#include "system/system.h"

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

}  // namespace

int spool_if_stream(UniqueFd& archive)
{
    if (!sys::is_stream(archive.fd))
        return 0;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[spool_buffer_size]);
    if (!buffer) {
        errno = ENOMEM;
        return -1;
    }
    UniqueFd copy(sys::create_temporary_file());
    if (copy.fd < 0)
        return -1;
    bool ended = false;
    while (!ended) {
        std::size_t filled = 0;
        while (filled < spool_buffer_size) {
            const std::int64_t got = sys::read_next(archive.fd, buffer.get() + filled, spool_buffer_size - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return -1;
            if (got == 0) {
                // Ends only the filling at once: what was gathered is still written below before
                // the outer loop stops.
                ended = true;
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        IoFailure failure;
        if (write_full(copy.fd, std::span<const std::uint8_t>(buffer.get(), filled), failure) != 0) {
            // The caller reads errno, so the failure's code moves there, with EIO where it holds
            // none.
            errno = failure.error != 0 ? failure.error : EIO;
            return -1;
        }
    }
    archive = std::move(copy);
    return 0;
}
