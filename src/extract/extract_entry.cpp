#include "extract/extract_entry.h"

#include "common/io.h"
#include "common/report.h"
#include "image/bgra_image.h"
#include "image/bmp_writer.h"
#include "extract/file_writer.h"
#include "system/system.h"

#include <algorithm>
#include <cerrno>

namespace {

[[nodiscard]] EntryOutcome extract_directory(ExtractRun& run)
{
    if (run.path.length == 0)
        return EntryOutcome::done;
    if (make_directories(run.directories, std::string_view(run.path.system, run.path.length)) != DirectoriesMade::made) {
        const int error = errno;
        if (error == EXDEV) {
            report_skipping(printable_name(run.path.shown), leads_outside_text);
            return EntryOutcome::skipped;
        }
        report_could_not_create(printable_name(run.path.shown), error);
        return EntryOutcome::failed;
    }
    return EntryOutcome::done;
}

[[nodiscard]] EntryOutcome report_copy_failure(const ExtractRun& run, const IoFailure& failure)
{
    if (failure.side == IoSide::interrupted)
        return EntryOutcome::failed;   // the run stops; an interruption has no message
    if (failure.side == IoSide::read)
        report_could_not_read(run.archive_path, failure.error);
    else
        report_could_not_write(printable_name(run.path.shown), failure.error);
    return EntryOutcome::failed;
}

// Makes the entry's first `length` bytes available in scratch and points
// head at them. Served from the window when it holds them; otherwise scratch
// is filled from the entry's start, as far as it goes (at least `length`
// bytes), when the entry is small enough to be written from memory, or with
// just `length` bytes when it is not.
[[nodiscard]] int read_entry_start(ExtractRun& run, const ArchiveEntry& entry, std::size_t length, bool fill,
                     std::span<const std::uint8_t>& head, IoFailure& failure)
{
    if (entry.data_offset >= run.window_offset && entry.data_offset - run.window_offset <= run.window_length &&
        run.window_length - (entry.data_offset - run.window_offset) >= length) {
        head = run.scratch.subspan(static_cast<std::size_t>(entry.data_offset - run.window_offset), length);
        return 0;
    }
    run.window_length = 0;
    std::span<std::uint8_t> target = fill ? run.scratch : run.scratch.first(length);
    std::size_t got = 0;
    if (pread_at_least(run.archive_fd, target, entry.data_offset, length, got, failure) != 0)
        return -1;
    run.window_offset = entry.data_offset;
    run.window_length = got;
    head = run.scratch.first(length);
    return 0;
}

// What the start of a file entry's data tells: how it is written.
struct FileData {
    bool in_memory = false;               // the whole entry is in head
    bool convert = false;                 // a BGRA image, written as a BMP
    BgraImage image;
    std::span<const std::uint8_t> head;   // the entry's first bytes (all of it when in_memory)
};

// How many bytes of the entry's start are read before anything is created:
// all of an entry that fits in scratch, which is then written from memory,
// else just enough to tell an image.
std::size_t head_length(const ArchiveEntry& entry, std::size_t scratch_size, bool& in_memory)
{
    in_memory = entry.size <= scratch_size;
    return in_memory ? entry.size : static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, bgra_header_size));
}

// Writes the entry's bytes, or the BMP made from them, to out_fd from its
// start. Sets length to the number of bytes the file gets.
[[nodiscard]] int write_file_data(int archive_fd, const ArchiveEntry& entry, const FileData& data, int out_fd,
                    std::span<std::uint8_t> scratch, std::uint64_t& length, IoFailure& failure,
                    const CopyVia* via = nullptr)
{
    length = entry.size;
    if (data.convert) {
        length += bmp_header_size - bgra_header_size;
        return write_bmp(out_fd, archive_fd, entry.data_offset, entry.size, data.image, scratch, failure);
    }
    if (data.in_memory)
        return write_full(out_fd, data.head, failure);
    if (via != nullptr) {
        if (via->copy(via->context, archive_fd, entry.data_offset, entry.size, out_fd) == 0)
            return 0;
        failure = IoFailure{IoSide::write, errno};
        return -1;
    }
    return copy_span(archive_fd, entry.data_offset, entry.size, out_fd, 0, scratch, failure);
}

// verdict is the stored name's: not safe only where the refusal lies in
// the final component, which is then judged as the file will be named.
[[nodiscard]] EntryOutcome extract_file(ExtractRun& run, const ArchiveEntry& entry, std::string_view name, PathVerdict verdict,
                          bool* replaced_link)
{
    // The start of the data, read before anything is created, tells whether
    // the entry is an image. An entry that fits in scratch is written from
    // memory, and the read that brings it in brings the following entries'
    // data with it; a larger one is handed to copy_span, and only its
    // header is read here.
    IoFailure failure;
    FileData data;
    const std::size_t length_wanted = head_length(entry, run.scratch.size(), data.in_memory);
    if (read_entry_start(run, entry, length_wanted, data.in_memory, data.head, failure) != 0)
        return report_copy_failure(run, failure);

    data.convert = classify_entry(data.head, entry.size, data.image) == ImageKind::image;
    if (verdict != PathVerdict::safe &&
        (!data.convert || rewrite_extension(run.path) != 0 ||
         judge_path(std::string_view(run.path.shown, run.path.length), run.rules) != PathVerdict::safe)) {
        report_skipping(printable_name(name), verdict_text(verdict));
        return EntryOutcome::skipped;
    }
    if (data.convert && verdict == PathVerdict::safe && rewrite_extension(run.path) != 0) {
        report_skipping(printable_name(name), verdict_text(PathVerdict::too_long));
        return EntryOutcome::skipped;
    }

    const PathSplit split = split_path(std::string_view(run.path.system, run.path.length));
    const int parent = directory_at(run.directories, split.parent);
    // Why the file cannot be opened, from the call that failed; a name
    // ending in a separator can only be a directory.
    int open_error = parent < 0 ? errno : split.trailing_separator ? EISDIR : 0;
    if (parent < 0 && open_error == EXDEV) {
        report_skipping(printable_name(run.path.shown), leads_outside_text);
        return EntryOutcome::skipped;
    }
    if (!run.archive_known)
        run.archive_known = sys::inspect(run.archive_fd, run.archive_info) == 0;
    OutputRequest request;
    request.size = entry.size;
    request.one_write = data.in_memory && !data.convert;
    request.keep = run.archive_known ? &run.archive_info : nullptr;
    OutputFile out;
    auto open_file = [&] {
        const int opened = open_output_file(parent, split.name.data(), request, out);
        open_error = opened != 0 ? errno : 0;
    };
    if (open_error == 0)
        open_file();
    // Out of descriptors while the cache holds some: it lets one go, and
    // the file is tried again. From then on the parent is shared, so that
    // the cache cannot close it while the file is made; until then nothing
    // has changed the cache since the parent was looked up.
    std::shared_ptr<UniqueFd> held;
    while (open_error != 0 && parent >= 0 && !split.trailing_separator) {
        if (held == nullptr)
            held = cached_handle(run.directories, split.parent)->fd;
        if (!release_directory(run.directories, open_error))
            break;
        open_file();
    }
    if (open_error != 0) {
        report_could_not_open(printable_name(run.path.shown), open_error);
        return EntryOutcome::failed;
    }
    if (!data.in_memory || data.convert)
        run.window_length = 0;   // the conversion, or a copy that falls back to reads, reuses scratch
    std::uint64_t length = 0;
    int status = write_file_data(run.archive_fd, entry, data, out.fd.fd, run.scratch, length, failure);
    if (status == 0 && finish_output_file(out, length) != 0) {
        failure = IoFailure{IoSide::write, errno};
        status = -1;
    }
    if (status != 0)
        discard_output_file(out);
    // A replaced link may have been the way to a directory the cache holds.
    if (out.replaced_link) {
        forget_directories(run.directories);
        if (replaced_link != nullptr)
            *replaced_link = true;
    }
    return status != 0 ? report_copy_failure(run, failure) : EntryOutcome::done;
}

}  // namespace

bool reads_as_image(int archive_fd, const ArchiveEntry& entry)
{
    std::uint8_t head[bgra_header_size];
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, sizeof head));
    IoFailure failure;
    if (pread_full(archive_fd, std::span(head, length), entry.data_offset, failure) != 0)
        return true;
    BgraImage image;
    return classify_entry(std::span<const std::uint8_t>(head, length), entry.size, image) == ImageKind::image;
}

EntryName judge_entry_name(const ArchiveEntry& entry, PathRules rules)
{
    EntryName judged;
    judged.name = path_part(entry.name);
    judged.verdict = judge_path(judged.name, rules);
    judged.judged_later =
        judged.verdict != PathVerdict::safe && entry.size > 0 && refused_only_in_final_component(judged.name, rules);
    return judged;
}

EntryOutcome extract_entry(ExtractRun& run, const ArchiveEntry& entry, bool* replaced_link)
{
    const EntryName judged = judge_entry_name(entry, run.rules);
    if (judged.verdict != PathVerdict::safe && !judged.judged_later) {
        report_skipping(printable_name(judged.name), verdict_text(judged.verdict));
        return EntryOutcome::skipped;
    }
    set_entry_path(run.path, judged.name);
    if (entry.size == 0)
        return extract_directory(run);
    return extract_file(run, entry, judged.name, judged.verdict, replaced_link);
}

AheadOutcome write_new_file(int archive_fd, const ArchiveEntry& entry, NewFileJob& job,
                            std::span<std::uint8_t> scratch, const CopyVia* via)
{
    EntryPath path;
    set_entry_path(path, path_part(entry.name));
    IoFailure failure;
    FileData data;
    const std::size_t length_wanted = head_length(entry, scratch.size(), data.in_memory);
    if (pread_full(archive_fd, scratch.first(length_wanted), entry.data_offset, failure) != 0)
        return AheadOutcome::in_order;
    data.head = scratch.first(length_wanted);
    data.convert = classify_entry(data.head, entry.size, data.image) == ImageKind::image;
    if (data.convert && rewrite_extension(path) != 0)
        return AheadOutcome::in_order;
    const PathSplit split = split_path(std::string_view(path.system, path.length));
    if (split.trailing_separator)
        return AheadOutcome::in_order;
    OutputFile out;
    if (open_new_output_file(job.parent->fd, split.name.data(), entry.size, !job.parent_made_by_run, out) != 0)
        return AheadOutcome::in_order;
    std::uint64_t length = 0;
    if (write_file_data(archive_fd, entry, data, out.fd.fd, scratch, length, failure, via) != 0 ||
        finish_output_file(out, length) != 0) {
        discard_output_file(out);
        return AheadOutcome::in_order;
    }
    job.converted = data.convert;
    job.created = true;
    return AheadOutcome::done;
}

void remove_new_file(const ArchiveEntry& entry, const NewFileJob& job)
{
    EntryPath path;
    set_entry_path(path, path_part(entry.name));
    // The file was written under the rewritten name, which therefore fits.
    if (job.converted && rewrite_extension(path) != 0)
        return;
    // Best effort, as all undoing of a failed run is: a file that cannot
    // be removed stays.
    (void)sys::remove_file(job.parent->fd, split_path(std::string_view(path.system, path.length)).name.data());
}
