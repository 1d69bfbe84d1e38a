#pragma once

#include "archive/archive_index.h"
#include "containment/directories.h"
#include "paths/path_text.h"

#include "common/io.h"
#include "common/unique_fd.h"
#include "system/system.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// What one run shares between its entries.
struct ExtractRun {
    int archive_fd = -1;
    const char* archive_path = "";
    std::span<std::uint8_t> scratch;   // fixed copy buffer, reused for every entry
    // Archive bytes left in scratch by the last read, so that small entries
    // lying back to back are read many at a time: scratch holds the archive's
    // bytes [window_offset, window_offset + window_length).
    std::uint64_t window_offset = 0;
    std::size_t window_length = 0;
    PathRules rules = PathRules::posix;   // the naming rules of the system written to
    // The archive's identity, looked up when first needed: the run never
    // writes over the file it reads.
    bool archive_known = false;
    sys::NodeInfo archive_info;
    DirectoryCache directories;        // the folder and the directories looked up in it
    EntryPath path;                    // the current entry's path
};

// Why an entry is skipped when its path would leave the folder through a
// symbolic link that exists there.
constexpr const char* leads_outside_text = "leads outside through a link";

// What handling an entry in its turn came to.
enum class EntryOutcome {
    done,      // created or written
    skipped,   // refused and reported; the run goes on
    failed,    // reported; the run stops
};

// What writing a file ahead of its turn came to.
enum class AheadOutcome {
    done,       // created and written whole, as in its turn
    in_order,   // nothing done: the entry is to be handled in its turn
};

// An entry's stored name as judged before its data are read: the path part
// of it, its verdict, and whether a refusal may still be lifted (a file
// whose final component alone is refused may be an image, whose new name is
// judged once its data have told).
struct EntryName {
    std::string_view name;
    PathVerdict verdict = PathVerdict::safe;
    bool judged_later = false;
};

[[nodiscard]] EntryName judge_entry_name(const ArchiveEntry& entry, PathRules rules);

// Turns one entry into a directory or a file inside the folder that
// run.directories was set up for. replaced_link, when given, is set when
// the entry replaced a symbolic link: directories that later entries were
// planned through may have been reached by it.
[[nodiscard]] EntryOutcome extract_entry(ExtractRun& run, const ArchiveEntry& entry, bool* replaced_link = nullptr);

// Whether a file entry's data are an image (it then comes out under its
// name with the extension ".bmp"), from its first bytes read from the
// archive; true where they cannot be read, so that a caller that must be
// sure takes the cautious answer.
[[nodiscard]] bool reads_as_image(int archive_fd, const ArchiveEntry& entry);

// A file entry handed to another thread, whose directory has been looked up.
struct NewFileJob {
    std::shared_ptr<UniqueFd> parent;   // the directory the file goes in
    bool parent_made_by_run = false;    // which this run made (DirectoryHandle::made_by_run)
    bool converted = false;             // written as a BMP, under the rewritten name
    bool created = false;               // the file was created and written whole
};

// Another way to copy an entry's bytes as they are into the new file:
// copy(context, archive_fd, offset, length, out_fd) writes [offset, offset +
// length) of the archive to out_fd from its start, and returns 0 or -1.
struct CopyVia {
    int (*copy)(void* context, int archive_fd, std::uint64_t offset, std::uint64_t length, int out_fd) = nullptr;
    void* context = nullptr;
};

// Writes a file entry as a new file in job.parent, only where its name is
// free (O_EXCL), and reports nothing: made for threads that work ahead of
// the run's order. Returns done with job.created set when the file is
// whole; in_order, with nothing left behind, when the name exists, the
// entry cannot be read, written or named, or anything else goes wrong, so
// that extract_entry can handle it in its turn. When via is given, an entry
// copied as it is (not an image, not small enough for scratch) is copied
// through it.
[[nodiscard]] AheadOutcome write_new_file(int archive_fd, const ArchiveEntry& entry, NewFileJob& job,
                                          std::span<std::uint8_t> scratch,
                                          const CopyVia* via = nullptr);

// Removes the file write_new_file made for job.
void remove_new_file(const ArchiveEntry& entry, const NewFileJob& job);
