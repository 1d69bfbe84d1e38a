#include "copy/read_ahead.h"

#include "common/sizes.h"

#include <algorithm>

namespace {

// Asks for the bytes [reached, end) a step at a time, keeping at most
// read_ahead_distance ahead of where the readers have got, until stopped.
void run_read_ahead(void* context)
{
    ReadAhead& ahead = *static_cast<ReadAhead*>(context);
    std::uint64_t asked = ahead.reached.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t at = ahead.reached.load(std::memory_order_acquire);
        asked = std::max(asked, at);
        if (asked < ahead.end && asked - at < read_ahead_distance) {
            const std::uint64_t step = std::min(read_ahead_step, ahead.end - asked);
            sys::hint_will_read(ahead.fd, asked, step);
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
