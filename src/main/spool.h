#pragma once

#include "archive/archive_index.h"
#include "common/unique_fd.h"

// An archive's index comes after its data, so an archive that can only be
// read front to back (a pipe, a socket, a device) is first copied into an
// anonymous temporary file, through one fixed buffer, and the run then
// reads that file as it reads any other. A regular file is left as it is
// and never copied.
//
// The copy goes no further than the archive does: its headers are checked
// as soon as they are in, and nothing past the end of the index that they
// claim is read, so a stream that goes on (a device, a pipe with more
// behind the archive) is read only as far as the archive reaches, and one
// whose headers break a rule is refused once they are in. A stream that
// ends earlier is copied to its end and judged as a file of that length.
//
// When archive is such a stream, replaces it with the copy, read from its
// first byte on, and closes the stream. Returns 0, or -1 with error set
// and archive left as it was, no temporary file remaining: invalid with the
// broken rule's reason, or read_failed with the reason the stream could not
// be read or copied (ENOSPC when the temporary folder is full, or has less
// room than the index claims to end at).
[[nodiscard]] int spool_if_stream(UniqueFd& archive, IndexError& error);
