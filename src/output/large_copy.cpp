#include "output/large_copy.h"

#include "common/io.h"
#include "system/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

namespace {

// An entry of at least large_copy_from bytes is copied in pieces of large_piece bytes.
// From the page cache the copy is bound by the processor, and a partner
// thread copies along, each thread taking the next piece: one reads while
// the other writes. Buffered writes to one file take turns on its lock, so
// a third thread would only wait. From the disk the copy is bound by the
// reads, and a second reader measured slower than one: there the worker
// copies alone while a helper thread asks for the archive's bytes ahead of
// it, since the kernel's own read-ahead runs only as far as the reads,
// which stop while the worker writes, and the disk then sits idle. The
// helper asks in steps, at most read_ahead_distance past where the copy
// has got to. An entry whose middle is in the page cache is taken to be
// cached (asking for cached pages only costs).
constexpr std::uint64_t large_piece = 1 << 20;
constexpr std::uint64_t read_ahead_distance = 16 << 20;
constexpr std::uint64_t read_ahead_step = 4 << 20;

// How far a large copy has got, shared between the worker copying and the
// helper asking for the bytes ahead of it.
struct ReadAhead {
    std::atomic<std::uint64_t> reached{0};
    std::mutex mutex;
    std::condition_variable moved;
    bool done = false;
};

// Told that the copy has got to offset. The helper is woken only when the
// copy passes a whole MiB: a wake-up costs a system call.
void copy_reached(ReadAhead& ahead, std::uint64_t offset)
{
    const std::uint64_t before = ahead.reached.exchange(offset, std::memory_order_acq_rel);
    if (before >> 20 != offset >> 20) {
        { std::lock_guard lock(ahead.mutex); }
        ahead.moved.notify_one();
    }
}

// Asks for the archive's bytes [reached, end) a step at a time, keeping at
// most read_ahead_distance ahead of where the copy has got, until the copy
// is done.
void read_ahead(int archive_fd, std::uint64_t end, ReadAhead& ahead)
{
    std::uint64_t asked = ahead.reached.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t at = ahead.reached.load(std::memory_order_acquire);
        asked = std::max(asked, at);
        if (asked < end && asked - at < read_ahead_distance) {
            const std::uint64_t step = std::min(read_ahead_step, end - asked);
            sys::hint_will_read(archive_fd, asked, step);
            asked += step;
            continue;
        }
        std::unique_lock lock(ahead.mutex);
        ahead.moved.wait(lock, [&] { return ahead.done || ahead.reached.load(std::memory_order_acquire) != at; });
        if (ahead.done)
            return;
    }
}

// One large entry's copy, shared by the threads making it.
struct LargeCopy {
    int archive_fd = -1;
    int out_fd = -1;
    std::uint64_t offset = 0;   // of the entry's bytes in the archive
    std::uint64_t length = 0;
    std::atomic<std::uint64_t> next{0};   // where the next piece starts, from the entry's start
    std::atomic<int> error{0};            // the first failure's errno; 0 while none has failed
    ReadAhead* ahead = nullptr;           // the helper's, when there is one
};

// Copies the next piece not yet taken, until there is none or a thread
// copying has failed.
void copy_pieces(LargeCopy& copy, std::span<std::uint8_t> scratch)
{
    while (copy.error.load(std::memory_order_acquire) == 0) {
        const std::uint64_t at = copy.next.fetch_add(large_piece, std::memory_order_relaxed);
        if (at >= copy.length)
            return;
        if (copy.ahead != nullptr)
            copy_reached(*copy.ahead, copy.offset + at);
        IoFailure failure;
        const std::uint64_t piece = std::min(large_piece, copy.length - at);
        if (copy_range_at(copy.archive_fd, copy.offset + at, piece, copy.out_fd, at, scratch, failure) != 0) {
            int none = 0;
            copy.error.compare_exchange_strong(none, failure.error != 0 ? failure.error : EIO,
                                               std::memory_order_acq_rel);
            return;
        }
    }
}

// How a worker copies a large entry: its buffer, whether a partner thread
// copies along, and the read-ahead helper's state, if there is a helper.
struct LargeCopyPlan {
    std::span<std::uint8_t> scratch;
    bool partner = false;
    ReadAhead* ahead = nullptr;
};

// What the partner thread copies with.
struct PartnerStart {
    LargeCopy* copy;
    std::span<std::uint8_t> scratch;
};

void run_partner(void* context)
{
    const PartnerStart& start = *static_cast<PartnerStart*>(context);
    copy_pieces(*start.copy, start.scratch);
}

// What the read-ahead helper asks for.
struct HelperStart {
    int archive_fd;
    std::uint64_t end;
    ReadAhead* ahead;
};

void run_helper(void* context)
{
    const HelperStart& start = *static_cast<HelperStart*>(context);
    read_ahead(start.archive_fd, start.end, *start.ahead);
}

// A CopyVia for large entries. Without memory for the partner's buffer, or
// room for its thread, the worker copies alone.
int copy_large(void* context, int archive_fd, std::uint64_t offset, std::uint64_t length, int out_fd)
{
    const LargeCopyPlan& plan = *static_cast<const LargeCopyPlan*>(context);
    LargeCopy copy;
    copy.archive_fd = archive_fd;
    copy.out_fd = out_fd;
    copy.offset = offset;
    copy.length = length;
    copy.ahead = plan.ahead;
    std::unique_ptr<std::uint8_t[]> second;
    if (plan.partner)
        second.reset(new (std::nothrow) std::uint8_t[plan.scratch.size()]);
    PartnerStart start{&copy, std::span<std::uint8_t>(second.get(), second ? plan.scratch.size() : 0)};
    sys::Thread partner;
    const bool partnered = second && sys::start_thread(partner, run_partner, &start) == 0;
    copy_pieces(copy, plan.scratch);
    if (partnered)
        sys::join_thread(partner);
    if (const int error = copy.error.load(std::memory_order_acquire); error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

}  // namespace

int write_file_job(int archive_fd, NewFileJob& file, std::span<std::uint8_t> scratch)
{
    const ArchiveEntry& entry = file.entry;
    if (entry.size < large_copy_from)
        return write_new_file(archive_fd, file, scratch);
    LargeCopyPlan plan{scratch};
    const CopyVia via{copy_large, &plan};
    if (sys::page_is_cached(archive_fd, entry.data_offset + entry.size / 2) != 0) {
        plan.partner = true;
        return write_new_file(archive_fd, file, scratch, &via);
    }
    ReadAhead ahead;
    ahead.reached.store(entry.data_offset, std::memory_order_relaxed);
    HelperStart start{archive_fd, entry.data_offset + entry.size, &ahead};
    sys::Thread helper;
    if (sys::start_thread(helper, run_helper, &start) != 0)
        return write_new_file(archive_fd, file, scratch, &via);   // without a helper, the kernel's own read-ahead
    plan.ahead = &ahead;
    const int result = write_new_file(archive_fd, file, scratch, &via);
    // Done or given up: either way the helper stops.
    {
        std::lock_guard lock(ahead.mutex);
        ahead.done = true;
    }
    ahead.moved.notify_one();
    sys::join_thread(helper);
    return result;
}

