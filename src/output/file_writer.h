#pragma once

#include "common/unique_fd.h"

#include <cstdint>

// An output file open for writing from its first byte.
struct OutputFile {
    UniqueFd fd;
    std::uint64_t old_size = 0;   // length of the file written over in place; 0 for a new file
    bool replaced_link = false;   // a symbolic link had the name and was removed for the new file
};

// Opens name in the directory parent for writing from its first byte.
// A missing name is created (mode 0666 less the umask) with O_EXCL and
// O_NOFOLLOW. What already has the name is never written through:
//  - a regular file with one link is written over in place, keeping its mode
//    and owner; finish_output_file cuts it to its new length;
//  - a symbolic link (wherever it points), a regular file with other links,
//    a named pipe, socket or device node is removed and a new file created
//    in its place;
//  - a directory gives EISDIR.
// Returns 0, or -1 with errno set.
int open_output_file(int parent, const char* name, OutputFile& file);

// Creates name in parent as a new, empty file (mode 0666 less the umask),
// only where nothing has the name. Returns the descriptor, or -1 with errno
// set (EEXIST when the name is taken).
int create_new_file(int parent, const char* name);

// Cuts a file written over in place to the length just written, then closes
// it. Returns 0, or -1 with errno set.
int finish_output_file(OutputFile& file, std::uint64_t length);

// Removes the file a failed write left under name in parent.
void discard_output_file(int parent, const char* name);
