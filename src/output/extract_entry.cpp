/*
 * Judges an entry's name, then makes a directory when its size is zero and a file otherwise,
 * converting to BMP when the leading bytes classify as an image. A skipped or failed entry is
 * reported here before its status is returned. Path and scratch buffer belong to the run and are
 * overwritten by each entry, so one ExtractRun handles one entry at a time.
 */
#include "output/extract_entry.h"

#include "common/io.h"
#include "common/report.h"
#include "common/unique_fd.h"
#include "image/bgra_image.h"
#include "image/bmp_writer.h"
#include "image/extension.h"
#include "output/file_writer.h"

#include <algorithm>
#include <cerrno>

namespace {

int extract_directory(ExtractRun& run)
{
    // An empty path is the folder itself, which is already there.
    if (run.path.length == 0)
        return entry_done;
    if (make_directories(run.directories, std::string_view(run.path.system, run.path.length)) != 0) {
        report_could_not_create(printable_name(run.path.shown), errno);
        return entry_failed;
    }
    return entry_done;
}

int report_copy_failure(const ExtractRun& run, const IoFailure& failure)
{
    if (failure.side == IoSide::read)
        report_could_not_read(run.archive_path, failure.error);
    else
        report_could_not_write(printable_name(run.path.shown), failure.error);
    return entry_failed;
}

int extract_file(ExtractRun& run, const ArchiveEntry& entry, std::string_view name)
{
    // The start of the data, read before anything is created, tells whether
    // the entry is an image; small entries are read whole here.
    IoFailure failure;
    std::span<std::uint8_t> head = run.scratch.first(std::min<std::size_t>(entry.size, run.scratch.size()));
    if (pread_full(run.archive_fd, head, entry.data_offset, failure) != 0)
        return report_copy_failure(run, failure);

    BgraImage image;
    const bool convert = classify_entry(head, entry.size, image) == ImageKind::image;
    // Renaming comes before the open, so a name grown too long is skipped with nothing created;
    // later messages show the rewritten path.
    if (convert && rewrite_extension(run.path) != 0) {
        report_skipping(printable_name(name), verdict_text(PathVerdict::too_long));
        return entry_skipped;
    }

    UniqueFd out(open_output_file(run.path.system));
    if (out.fd < 0) {
        report_could_not_open(printable_name(run.path.shown), errno);
        return entry_failed;
    }
    int status;
    if (convert) {
        status = write_bmp(out.fd, run.archive_fd, entry.data_offset, entry.size, image, run.scratch, failure);
    } else {
        // head lies in scratch, which copy_range reuses, so it must be written first. With 1 MiB
        // of scratch, a 3 MiB entry writes 1 MiB here and copies 2 MiB from data_offset + 1 MiB.
        status = write_full(out.fd, head, failure);
        if (status == 0 && entry.size > head.size())
            status = copy_range(run.archive_fd, entry.data_offset + head.size(), entry.size - head.size(), out.fd,
                                run.scratch, failure);
    }
    // Closing can report a delayed write error, so it counts as a failed write.
    if (status == 0 && out.release_and_close() != 0) {
        failure = IoFailure{IoSide::write, errno};
        status = -1;
    }
    if (status != 0) {
        out.reset();
        discard_output_file(run.path.system);
        return report_copy_failure(run, failure);
    }
    return entry_done;
}

}  // namespace

int extract_entry(ExtractRun& run, const ArchiveEntry& entry)
{
    std::string_view name = path_part(entry.name);
    PathVerdict verdict = judge_path(name);
    if (verdict != PathVerdict::safe) {
        report_skipping(printable_name(name), verdict_text(verdict));
        return entry_skipped;
    }
    set_entry_path(run.path, name);
    if (entry.size == 0)
        return extract_directory(run);
    return extract_file(run, entry, name);
}
