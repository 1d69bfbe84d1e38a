#pragma once

#include <cstddef>
#include <string_view>

// The longest path the extractor writes, terminating zero included.
constexpr std::size_t path_capacity = 1024;

enum class PathVerdict {
    safe,
    absolute,       // begins with '/' or '\'
    drive_letter,   // begins with a letter and ':'
    dot_dot,        // has a component that is exactly ".."
    too_long,       // does not fit the path buffer with its terminating zero
};

// Judges an entry's path (its stored name up to the first zero byte) before
// anything is created for it. Both '/' and '\' separate components.
PathVerdict judge_path(std::string_view path);

// The words printed after "Skipping NAME" for a refused path.
const char* verdict_text(PathVerdict verdict);
