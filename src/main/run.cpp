#include "main/run.h"
#include "main/spool.h"

#include "archive/archive_index.h"
#include "common/report.h"
#include "common/sizes.h"
#include "system/system.h"
#include "common/unique_fd.h"
#include "extract/extract_entry.h"
#include "parallel/pipeline.h"
#include "parallel/worker_count.h"

#include <cerrno>
#include <memory>
#include <new>

namespace {

// Size of the one buffer every entry's data pass through.
constexpr std::size_t scratch_size = 1 << 20;

[[nodiscard]] int report_index_error(const char* archive_path, const IndexError& error)
{
    switch (error.kind) {
    case IndexErrorKind::invalid:
        report_invalid_archive(archive_path, error.reason);
        break;
    case IndexErrorKind::read_failed:
        report_could_not_read(archive_path, error.error);
        break;
    case IndexErrorKind::out_of_memory:
    case IndexErrorKind::none:
        report_out_of_memory();
        break;
    }
    return -1;
}

// The run itself, while interruptions are watched.
[[nodiscard]] int run_watched(int argc, char** argv, const RunSettings& settings)
{
    if (argc != 2) {
        report_usage(argc > 0 && argv[0] != nullptr ? argv[0] : "tarvok");
        return -1;
    }
    const char* archive_path = argv[1];
    // As many descriptors as the system allows: the directory cache and the
    // workers are sized to them. Where the limit cannot be raised, they fit
    // in what there is.
    (void)sys::raise_handle_limit();
    UniqueFd archive(sys::open_archive(archive_path));
    if (archive.fd < 0) {
        const int error = errno;
        report_could_not_open(archive_path, error);
        return -1;
    }
    // A pipe's archive is read from a copy, since its index comes last.
    if (IndexError spool_error; spool_if_stream(archive, spool_error) != 0)
        return report_index_error(archive_path, spool_error);
    // File data are read in archive order, near enough.
    sys::hint_sequential(archive.fd);

    ArchiveIndex index;
    IndexError error;
    if (read_index(archive.fd, index, error) != 0)
        return report_index_error(archive_path, error);

    std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow) std::uint8_t[scratch_size]);
    if (!scratch) {
        report_out_of_memory();
        return -1;
    }
    // The folder every entry goes into, held open so that no path is ever
    // looked up from the current directory again.
    UniqueFd root(sys::open_current_directory());
    if (root.fd < 0) {
        const int open_error = errno;
        report_could_not_open(".", open_error);
        return -1;
    }
    ExtractRun extract;
    if (settings.directory_handles > 0)
        extract.directories.fixed_size = static_cast<std::size_t>(settings.directory_handles);
    init_directory_cache(extract.directories, root.fd, settings.resolution);
    extract.rules = sys::windows_names() ? PathRules::windows : PathRules::posix;
    extract.archive_fd = archive.fd;
    extract.archive_path = archive_path;
    extract.scratch = std::span<std::uint8_t>(scratch.get(), scratch_size);

    std::uint64_t directories = 0;
    std::uint64_t buffer_filling = 0;
    std::uint64_t large_bytes = 0;
    for (std::uint32_t i = 0; i < index.layout.count; ++i) {
        directories += index.sizes[i] == 0 ? 1u : 0u;
        buffer_filling += index.sizes[i] >= worker_buffer ? 1u : 0u;
        large_bytes += index.sizes[i] >= large_file ? index.sizes[i] : 0u;
    }
    const unsigned workers = settings.workers >= 0
                                 ? static_cast<unsigned>(settings.workers)
                                 : choose_workers(index.layout.count, directories,
                                                  index.layout.index_offset - archive_header_size,
                                                  sys::usable_cpus(), sys::file_system_kind(root.fd));
    PipelineHandle pipeline = start_pipeline(extract, workers, ArchiveShape{index.layout.count, directories, buffer_filling, large_bytes});
    if (!pipeline) {
        report_out_of_memory();
        return -1;
    }
    EntryCursor cursor;
    ArchiveEntry entry;
    for (std::uint64_t number = 0; next_entry(index, cursor, entry); ++number) {
        if (settings.before_entry != nullptr)
            settings.before_entry(settings.before_entry_context, number);
        // Interrupted: the entries in flight are undone as the pipeline
        // finishes, as after a failure.
        if (sys::interruption() != 0 || !submit_entry(*pipeline, entry))
            break;
    }
    return finish_pipeline(*pipeline);
}

}  // namespace

int run(int argc, char** argv, const RunSettings& settings)
{
    sys::watch_interruptions();
    const int status = run_watched(argc, argv, settings);
    sys::stop_watching_interruptions();
    return sys::interruption() != 0 ? -1 : status;
}
