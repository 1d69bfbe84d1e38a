#pragma once

// Opens an output file for writing from its first byte: created when missing
// (mode 0666 less the umask), emptied when it exists so no stale tail is left.
// Returns the descriptor, or -1 with errno set.
int open_output_file(const char* path);

// Removes what a failed write left at path. A regular file is deleted; a
// regular file reached through a symbolic link is emptied instead, so the
// link survives; anything else (a device, say) is left alone.
void discard_output_file(const char* path);
