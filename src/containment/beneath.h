#pragma once

#include <string_view>

// How directories are looked up beneath the extraction folder.
enum class Resolution {
    kernel,   // openat2 with RESOLVE_BENEATH, falling back to the walk where it is missing or refused
    walk,     // one component at a time with O_NOFOLLOW, every symbolic link read and followed here
};

// The extraction folder, open as a directory descriptor. Every path the run
// creates or opens is reached from here and may never leave it.
struct Beneath {
    int root = -1;
    Resolution resolution = Resolution::kernel;
};

// The number of symbolic links one lookup follows before it gives up (ELOOP),
// as the kernel does.
constexpr int max_links_followed = 40;

// Opens the directory at path (relative, '/' between components; empty for
// the folder itself) as an O_PATH descriptor. Symbolic links on the way are
// followed as long as they stay inside the folder. Returns the descriptor,
// or -1 with errno set: EXDEV when the path would leave the folder (an
// absolute link, or ".." above the folder), ELOOP after too many links, and
// otherwise what opening the path would give (ENOENT, ENOTDIR, EACCES, ...).
// When the kernel's lookup is missing or refused, beneath.resolution turns
// to Resolution::walk for the rest of the run.
[[nodiscard]] int reach_directory(Beneath& beneath, std::string_view path);

// Opens the directory at path below directory, a directory reached beneath
// the folder, following no symbolic link: ELOOP when one is on the way,
// EXDEV when the path would leave directory, otherwise as
// reach_directory. Whatever it opens lies beneath the folder too.
[[nodiscard]] int reach_directory_below(Beneath& beneath, int directory, std::string_view path);
