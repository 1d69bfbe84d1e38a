#include "copy/read_ahead.h"

#include "common/io.h"
#include "common/sizes.h"

#include <algorithm>
#include <memory>
#include <new>
#include <span>

namespace {

// Brings [offset, offset + length) into the page cache. The bytes are read
// into buffer and dropped: a plain read fills the cache as the kernel's
// own read-ahead does, in large folios, where a hint would fill it page by
// page, slower to fill and to copy from. Without a buffer, or from where a
// read failed or the file ended, the hint does it. Returns whether reading
// still works: once it has failed, later steps only hint. A failure here is
// not reported: the readers meet it themselves.
[[nodiscard]] bool bring_in(int fd, std::uint64_t offset, std::uint64_t length, std::span<std::uint8_t> buffer)
{
    bool reading = !buffer.empty();
    while (length > 0 && reading) {
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        IoFailure failure;
        reading = pread_full(fd, buffer.first(part), offset, failure) == 0;
        if (reading) {
            offset += part;
            length -= part;
        }
    }
    if (length > 0)
        sys::hint_will_read(fd, offset, length);
    return reading;
}

// Brings in the bytes [reached, end) a step at a time, keeping at most
// read_ahead_distance ahead of where the readers have got, until stopped.
void run_read_ahead(void* context)
{
    ReadAhead& ahead = *static_cast<ReadAhead*>(context);
    const std::unique_ptr<std::uint8_t[]> held(new (std::nothrow) std::uint8_t[read_ahead_buffer]);
    std::span<std::uint8_t> buffer(held.get(), held ? read_ahead_buffer : 0);
    std::uint64_t asked = ahead.reached.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t at = ahead.reached.load(std::memory_order_acquire);
        asked = std::max(asked, at);
        if (asked < ahead.end && asked - at < read_ahead_distance) {
            {
                // A step is a read: stop between steps once told to.
                std::lock_guard lock(ahead.mutex);
                if (ahead.done)
                    return;
            }
            const std::uint64_t step = std::min(read_ahead_step, ahead.end - asked);
            if (!bring_in(ahead.fd, asked, step, buffer))
                buffer = {};
            asked += step;
            continue;
        }
        std::unique_lock lock(ahead.mutex);
        ahead.moved.wait(lock, [&] { return ahead.done || ahead.reached.load(std::memory_order_acquire) != at; });
        if (ahead.done)
            return;
    }
}

}  // namespace

int start_read_ahead(ReadAhead& ahead, int fd, std::uint64_t from, std::uint64_t end)
{
    ahead.fd = fd;
    ahead.end = end;
    ahead.done = false;
    ahead.reached.store(from, std::memory_order_relaxed);
    ahead.running = sys::start_thread(ahead.thread, run_read_ahead, &ahead) == 0;
    return ahead.running ? 0 : -1;
}

void read_ahead_reached(ReadAhead& ahead, std::uint64_t offset)
{
    const std::uint64_t before = ahead.reached.exchange(offset, std::memory_order_acq_rel);
    if (before / copy_piece != offset / copy_piece) {
        { std::lock_guard lock(ahead.mutex); }
        ahead.moved.notify_one();
    }
}

void stop_read_ahead(ReadAhead& ahead)
{
    if (!ahead.running)
        return;
    {
        std::lock_guard lock(ahead.mutex);
        ahead.done = true;
    }
    ahead.moved.notify_one();
    sys::join_thread(ahead.thread);
    ahead.running = false;
}
