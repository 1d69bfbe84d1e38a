#include "output/path_judge.h"

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

PathVerdict judge_path(std::string_view path)
{
    if (!path.empty() && is_separator(path[0]))
        return PathVerdict::absolute;
    if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':')
        return PathVerdict::drive_letter;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        if (path.substr(start, end - start) == "..")
            return PathVerdict::dot_dot;
        start = end + 1;
    }
    if (path.size() >= path_capacity)
        return PathVerdict::too_long;
    return PathVerdict::safe;
}

const char* verdict_text(PathVerdict verdict)
{
    switch (verdict) {
    case PathVerdict::safe:
        return "safe path";
    case PathVerdict::too_long:
        return "name too long";
    case PathVerdict::absolute:
    case PathVerdict::drive_letter:
    case PathVerdict::dot_dot:
        break;
    }
    return "unsafe path";
}
