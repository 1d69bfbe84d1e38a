#include "paths/path_judge.h"

namespace {

[[nodiscard]] bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

[[nodiscard]] bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when text starts with word (lower case letters), letter case ignored.
[[nodiscard]] bool starts_with_word(std::string_view text, std::string_view word)
{
    if (text.size() < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[i]) != word[i])
            return false;
    return true;
}

[[nodiscard]] bool equals_word(std::string_view text, std::string_view word)
{
    return text.size() == word.size() && starts_with_word(text, word);
}

// The digit after COM or LPT that still makes a device: 0 to 9, or the
// superscripts one, two and three, spelt in UTF-8 (C2 B9, C2 B2, C2 B3) or as
// the single bytes of code page 1252 (B9, B2, B3), which Windows uses for a
// name that is not valid UTF-8.
[[nodiscard]] bool is_port_digit(std::string_view text)
{
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9')
        return true;
    const std::string_view superscripts = "\xb9\xb2\xb3";
    if (text.size() == 1)
        return superscripts.find(text[0]) != std::string_view::npos;
    if (text.size() == 2 && text[0] == '\xc2')
        return superscripts.find(text[1]) != std::string_view::npos;
    return false;
}

// Windows opens a device for these names whatever follows the first '.', and
// ignores spaces before that '.'.
[[nodiscard]] bool is_device_name(std::string_view component)
{
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    for (std::string_view word : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (equals_word(stem, word))
            return true;
    if (starts_with_word(stem, "com") || starts_with_word(stem, "lpt"))
        return is_port_digit(stem.substr(3));
    return false;
}

[[nodiscard]] bool is_bad_character(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*';
}

[[nodiscard]] PathVerdict judge_windows_component(std::string_view component)
{
    for (char c : component) {
        if (c == ':')
            return PathVerdict::colon;
        if (is_bad_character(c))
            return PathVerdict::bad_character;
    }
    if (is_device_name(component))
        return PathVerdict::device_name;
    if (!component.empty() && component != "." &&
        (component.back() == '.' || component.back() == ' '))
        return PathVerdict::trailing_dot;
    return PathVerdict::safe;
}

// Calls judge on each component between separators, left to right, and
// returns the first verdict that is not safe.
template <typename Judge>
[[nodiscard]] PathVerdict judge_components(std::string_view path, Judge judge)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        const PathVerdict verdict = judge(path.substr(start, end - start));
        if (verdict != PathVerdict::safe)
            return verdict;
        start = end + 1;
    }
    return PathVerdict::safe;
}

// True when a component between separators is "..": a pair of dots with a
// separator or an end of the path on each side. Every name is judged, so
// this looks for the dots rather than walking each component.
[[nodiscard]] bool has_dot_dot_component(std::string_view path)
{
    for (std::size_t at = path.find(".."); at != std::string_view::npos; at = path.find("..", at + 1)) {
        const bool starts = at == 0 || is_separator(path[at - 1]);
        const bool ends = at + 2 == path.size() || is_separator(path[at + 2]);
        if (starts && ends)
            return true;
    }
    return false;
}

}  // namespace

PathVerdict judge_path(std::string_view path, PathRules rules)
{
    const bool windows = rules == PathRules::windows;
    // "\\?\", "\\.\" and "\\server\share" all start with two separators.
    if (windows && path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]))
        return PathVerdict::device_path;
    if (!path.empty() && is_separator(path[0]))
        return PathVerdict::absolute;
    if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':')
        return PathVerdict::drive_letter;
    PathVerdict verdict = has_dot_dot_component(path) ? PathVerdict::dot_dot : PathVerdict::safe;
    if (verdict == PathVerdict::safe && windows)
        verdict = judge_components(path, judge_windows_component);
    if (verdict != PathVerdict::safe)
        return verdict;
    if (path.size() >= path_capacity)
        return PathVerdict::too_long;
    return PathVerdict::safe;
}

bool refused_only_in_final_component(std::string_view path, PathRules rules)
{
    if (rules != PathRules::windows || judge_path(path, PathRules::posix) != PathVerdict::safe)
        return false;
    std::size_t last = path.size();
    while (last > 0 && !is_separator(path[last - 1]))
        --last;
    if (last == path.size())
        return false;   // no final component: the path ends in a separator
    return last == 0 || judge_components(path.substr(0, last - 1), judge_windows_component) == PathVerdict::safe;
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
    case PathVerdict::device_path:
    case PathVerdict::colon:
    case PathVerdict::bad_character:
    case PathVerdict::device_name:
    case PathVerdict::trailing_dot:
        break;
    }
    return "unsafe path";
}
