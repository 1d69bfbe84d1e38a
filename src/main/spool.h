#pragma once

#include "common/unique_fd.h"

// An archive's index comes after its data, so an archive that can only be
// read front to back (a pipe, a socket, a device) is first copied
// whole into an anonymous temporary file, through one fixed buffer, and the
// run then reads that file as it reads any other. A regular file is left as
// it is and never copied.
//
// When archive is such a stream, replaces it with the copy, read from its
// first byte on. 0, or -1 with errno set to the reason the stream could not
// be read or copied (ENOSPC when the temporary folder is full), archive
// then left as it was and no temporary file remaining.
int spool_if_stream(UniqueFd& archive);
