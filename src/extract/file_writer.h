#pragma once

#include "common/sizes.h"
#include "common/unique_fd.h"
#include "system/system.h"

#include <cstdint>

// Nobody ever finds a file under an entry's name half written, and a file
// another process has open or mapped keeps its bytes:
//  - a new name gets a new file; one of anonymous_from bytes or more is
//    written without a name where the file system offers that, and linked
//    under the name when complete, so that not even a killed run leaves it
//    half written there;
//  - an existing regular file with one link is written over in place only
//    for an entry below anonymous_from bytes written in one call from
//    memory, and only while the system holds off everyone else meanwhile
//    (sys::open_exclusive_for_overwrite: granted only while nobody else has
//    it open or mapped); it is then cut to length. A larger write would
//    keep openers waiting, and giving the hold up halfway would show them
//    a torn file;
//  - anything else that has the name (a file in use, a large one, the
//    archive being read, a file with other links, a symbolic link, a named
//    pipe, socket or device node) is replaced by a new file, written under a
//    temporary name beginning with temporary_prefix (or without a name) and
//    renamed over the name when complete. The new file takes the permission
//    bits of a regular file with one link that it replaces, and its owner
//    and group where the process may set them;
//  - a directory gives EISDIR.
// What a failed write leaves goes with discard_output_file.

// Entries from this size on are written as files without a name first.
constexpr std::uint64_t anonymous_from = large_file;

// Every temporary name in the folder begins so.
constexpr const char* temporary_prefix = ".tarvok-";

enum class OutputWay {
    none,        // nothing open, or finished
    created,     // a new file under its own name
    anonymous,   // a file without a name, linked under the name when finished
    in_place,    // the existing file, written over while nobody else has it
    temporary,   // a new file under a temporary name, renamed over the name when finished
};

// An output file open for writing from its first byte.
struct OutputFile {
    UniqueFd fd;
    OutputWay way = OutputWay::none;
    int parent = -1;
    const char* name = nullptr;   // in parent; the caller keeps it while the file is open
    bool may_replace = false;     // a name taken meanwhile may be replaced when finishing
    bool replaces = false;        // the finished file is renamed over what has the name
    bool carry = false;           // replaced holds the attributes the new file takes
    sys::NodeInfo replaced;
    bool replaced_link = false;   // a symbolic link had the name, and the new file replaces it
    std::uint64_t old_size = 0;   // length of the file written over in place
    char temporary[48] = {};      // the temporary name in parent while one exists, else empty
};

// What is to be written.
struct OutputRequest {
    std::uint64_t size = 0;                // the entry's size
    bool one_write = false;                // written in one call from memory
    const sys::NodeInfo* keep = nullptr;   // a file never written over (the archive being read)
};

// Opens name in the directory parent for writing the entry that request
// describes, by the rules above. Returns 0, or -1 with errno set.
[[nodiscard]] int open_output_file(int parent, const char* name, const OutputRequest& request, OutputFile& file);

// Opens a new file for name in parent, which only ever takes the name
// where nothing has it: finish_output_file then fails with EEXIST when
// something has. Returns 0, or -1 with errno set (EEXIST when the name is
// taken already). With look_first, a file written without a name is not
// opened where the name is taken already, since it would be written only
// to be thrown away; without, the name is left to the link to find taken,
// for a directory where that is rare, since the look waits on the
// directory's lock with every other thread creating files in it.
[[nodiscard]] int open_new_output_file(int parent, const char* name, std::uint64_t size, bool look_first,
                                       OutputFile& file);

// Makes the file written whole (length bytes) what the name holds: cuts a
// file written over in place to length, closes it, and links or renames it
// into place. Returns 0, or -1 with errno set; discard_output_file then
// cleans up.
[[nodiscard]] int finish_output_file(OutputFile& file, std::uint64_t length);

// Undoes what open_output_file or open_new_output_file made and a failed or
// abandoned write left: the new file, its temporary name, or the file that
// was being written over in place. What a new file was to replace stays.
void discard_output_file(OutputFile& file);
