#pragma once

#include <cstddef>
#include <string_view>

// The longest path the extractor writes, terminating zero included.
constexpr std::size_t path_capacity = 1024;

// Which file system's naming rules a path is judged against. The posix rules
// refuse only what leaves the folder; the windows rules also refuse every name
// that Windows would turn into a device, a stream or a different name.
enum class PathRules { posix, windows };

enum class PathVerdict {
    safe,
    absolute,       // begins with '/' or '\'
    drive_letter,   // begins with a letter and ':'
    dot_dot,        // has a component that is exactly ".."
    too_long,       // does not fit the path buffer with its terminating zero
    // Only under the windows rules:
    device_path,    // begins with two separators: "\\?\", "\\.\", a share
    colon,          // has a ':' past a drive letter: a data stream or a drive-relative path
    bad_character,  // has one of < > " | ? * or a byte from 0x01 to 0x1f
    device_name,    // a component names a device: CON, NUL, COM1, LPT¹, CONIN$, ...
    trailing_dot,   // a component other than "." ends in '.' or ' ', which Windows drops
};

// Judges an entry's path (its stored name up to the first zero byte) before
// anything is created for it. Both '/' and '\' separate components.
// Checks run in this order, the first refusal winning: under the windows rules
// device_path; then absolute, drive_letter, dot_dot; under the windows rules
// each component from the left (colon, bad_character, device_name,
// trailing_dot); too_long last. A component that is exactly "." is allowed by
// both rule sets: it names the directory it is in and reaches nowhere else.
[[nodiscard]] PathVerdict judge_path(std::string_view path, PathRules rules = PathRules::posix);

// Whether every refusal of path under rules lies in its final component:
// the path passes the posix rules, and every component before the last
// passes the windows rules. An image entry's final component is named
// anew (its extension becomes ".bmp"), so for a file entry such a verdict
// waits until the new name is known, and is then given on that name.
// Always false under the posix rules, which refuse no single component.
[[nodiscard]] bool refused_only_in_final_component(std::string_view path, PathRules rules);

// The words printed after "Skipping NAME" for a refused path.
const char* verdict_text(PathVerdict verdict);
