#pragma once

#include "output/path_judge.h"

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

// The text printed for a name: bytes below 0x20 and 0x7F appear as \xNN so a
// hostile name cannot drive the terminal; every other byte passes unchanged.
std::string printable_name(std::string_view name);
