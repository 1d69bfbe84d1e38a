#include "copy/large_copy.h"

#include "common/io.h"
#include "common/sizes.h"
#include "copy/read_ahead.h"
#include "system/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

namespace {

// An entry of at least large_copy_from bytes is copied in pieces of
// large_piece bytes. From the page cache the copy is bound by the
// processor, and a partner thread copies along, each thread taking the next
// piece: one reads while the other writes. Buffered writes to one file take
// turns on its lock, so a third thread would only wait. From the disk the
// copy is bound by the reads, and a second reader was slower than one
// (measured: bench/results.md, "Measurements behind the code's choices"):
// there the worker copies alone while a helper thread reads the
// archive's bytes ahead of it, since the kernel's own read-ahead runs only
// as far as the reads, which stop while the worker writes, and the disk
// then sits idle (see read_ahead.h). An entry most of whose pages are in
// the page cache is taken to be cached (asking for cached pages only costs).
constexpr std::uint64_t large_piece = copy_piece;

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
            read_ahead_reached(*copy.ahead, copy.offset + at);
        IoFailure failure;
        const std::uint64_t piece = std::min(large_piece, copy.length - at);
        if (copy_span_at(copy.archive_fd, copy.offset + at, piece, copy.out_fd, at, scratch, failure) != 0) {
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

// A CopyVia for large entries. Without memory for the partner's buffer, or
// room for its thread, the worker copies alone.
[[nodiscard]] int copy_large(void* context, int archive_fd, std::uint64_t offset, std::uint64_t length, int out_fd)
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

// Whether most of [offset, offset + length) of the file is in the page
// cache, judged by pages spread evenly over it: one per cache_sample_span
// bytes, at least one and at most most_cache_samples. A single page could
// have been evicted alone from a file that is otherwise cached, or read
// alone into one that is not. Where the system cannot tell, the bytes are
// taken to be cached.
constexpr std::uint64_t cache_sample_span = 32 << 20;
constexpr std::uint64_t most_cache_samples = 16;

[[nodiscard]] bool mostly_cached(int fd, std::uint64_t offset, std::uint64_t length)
{
    const std::uint64_t samples = std::clamp<std::uint64_t>(length / cache_sample_span, 1, most_cache_samples);
    std::uint64_t cached = 0;
    for (std::uint64_t i = 0; i < samples; ++i) {
        // The middle of the i-th of samples equal parts.
        const std::uint64_t at = offset + (2 * i + 1) * (length / (2 * samples));
        const int status = sys::page_is_cached(fd, at);
        if (status < 0)
            return true;
        cached += static_cast<std::uint64_t>(status);
    }
    return 2 * cached >= samples;
}

}  // namespace

AheadOutcome write_file_job(int archive_fd, const ArchiveEntry& entry, NewFileJob& file, std::span<std::uint8_t> scratch)
{
    if (entry.size < large_copy_from)
        return write_new_file(archive_fd, entry, file, scratch);
    LargeCopyPlan plan{scratch};
    const CopyVia via{copy_large, &plan};
    if (mostly_cached(archive_fd, entry.data_offset, entry.size)) {
        plan.partner = true;
        return write_new_file(archive_fd, entry, file, scratch, &via);
    }
    ReadAhead ahead;
    if (start_read_ahead(ahead, archive_fd, entry.data_offset, entry.data_offset + entry.size) != 0)
        return write_new_file(archive_fd, entry, file, scratch, &via);   // without a helper, the kernel's own read-ahead
    plan.ahead = &ahead;
    const AheadOutcome result = write_new_file(archive_fd, entry, file, scratch, &via);
    stop_read_ahead(ahead);   // done or given up: either way the helper stops
    return result;
}

