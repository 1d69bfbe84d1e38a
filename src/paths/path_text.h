#pragma once

#include "paths/path_judge.h"

#include <string>
#include <string_view>

// The path of one entry, as shown in messages and as handed to the file
// system. shown keeps the stored separators; system has every '\' turned
// into '/'. Both are zero-terminated and shorter than path_capacity.
struct EntryPath {
    char shown[path_capacity];
    char system[path_capacity];
    std::size_t length;
};

// The stored name up to its first zero byte: the part that names the path.
std::string_view path_part(std::string_view stored_name);

// Fills path from a name that judge_path found safe (so it fits).
void set_entry_path(EntryPath& path, std::string_view name);

// Gives the path's final component the extension ".bmp": everything from the
// component's last '.' is replaced, or ".bmp" is appended when it has none.
// Returns -1 and leaves path unchanged when the result would not fit.
[[nodiscard]] int rewrite_extension(EntryPath& path);

// A file's path taken apart: the directory it goes in ("" for the folder
// itself) and its own name. Separators at the end are not part of the name;
// trailing_separator tells there were some (such a path names a directory).
// Without them, name ends where the path does, at its terminating zero.
struct PathSplit {
    std::string_view parent;
    std::string_view name;
    bool trailing_separator = false;
};
[[nodiscard]] PathSplit split_path(std::string_view system);

// The text printed for a name: bytes below 0x20 and 0x7F appear as \xNN so a
// hostile name cannot drive the terminal; every other byte passes unchanged.
std::string printable_name(std::string_view name);
