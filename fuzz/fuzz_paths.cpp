// Fuzz target: path judging, the printed form of names and the ".bmp" rewrite.
//
// The input is one stored name. Properties: the path part ends at the first
// zero byte; judge_path agrees with the independent model (a safe path has no
// leading separator, no drive letter, no ".." component and fits the path
// buffer); printable_name leaves no control byte and can be read back to the
// name; rewrite_extension changes only the final component, never yields a
// path of 1024 bytes or more, leaves the path alone when it refuses, and
// keeps a safe path safe.

#include "oracle.h"
#include "paths/path_judge.h"
#include "paths/path_text.h"

#include <cstring>
#include <string>

namespace {

oracle::PathKind kind_of(PathVerdict verdict)
{
    switch (verdict) {
    case PathVerdict::safe:
        return oracle::PathKind::safe;
    case PathVerdict::absolute:
        return oracle::PathKind::absolute;
    case PathVerdict::drive_letter:
        return oracle::PathKind::drive_letter;
    case PathVerdict::dot_dot:
        return oracle::PathKind::dot_dot;
    case PathVerdict::too_long:
        return oracle::PathKind::too_long;
    case PathVerdict::device_path:   // only the windows rules give these
    case PathVerdict::colon:
    case PathVerdict::bad_character:
    case PathVerdict::device_name:
    case PathVerdict::trailing_dot:
        break;
    }
    std::abort();
}

std::string with_slashes(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads printable_name's output back, knowing which bytes of the name were
// escaped; checks that nothing else changed.
void check_printable(std::string_view name)
{
    const std::string shown = printable_name(name);
    std::size_t at = 0;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            FUZZ_REQUIRE(at + 4 <= shown.size());
            FUZZ_REQUIRE(shown[at] == '\\' && shown[at + 1] == 'x');
            const int high = hex_value(shown[at + 2]);
            const int low = hex_value(shown[at + 3]);
            FUZZ_REQUIRE(high >= 0 && low >= 0);
            FUZZ_REQUIRE(high * 16 + low == byte);
            at += 4;
        } else {
            FUZZ_REQUIRE(at < shown.size() && shown[at] == c);
            ++at;
        }
    }
    FUZZ_REQUIRE(at == shown.size());
    for (char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_REQUIRE(byte >= 0x20 && byte != 0x7f);
    }
}

void check_path_buffer(const EntryPath& path, std::string_view expected)
{
    FUZZ_REQUIRE(path.length == expected.size());
    FUZZ_REQUIRE(path.length < path_capacity);
    FUZZ_REQUIRE(std::string_view(path.shown, path.length) == expected);
    FUZZ_REQUIRE(path.shown[path.length] == '\0');
    FUZZ_REQUIRE(std::string_view(path.system, path.length) == with_slashes(expected));
    FUZZ_REQUIRE(path.system[path.length] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view name(reinterpret_cast<const char*>(data), size);

    const std::string_view part = path_part(name);
    FUZZ_REQUIRE(part.data() == name.data());
    FUZZ_REQUIRE(part.find('\0') == std::string_view::npos);
    FUZZ_REQUIRE(part.size() == name.size() || name[part.size()] == '\0');

    check_printable(name);

    const PathVerdict verdict = judge_path(part);
    FUZZ_REQUIRE(kind_of(verdict) == oracle::model_path(part));
    FUZZ_REQUIRE(std::string_view(verdict_text(verdict)) ==
                 (verdict == PathVerdict::safe       ? "safe path"
                  : verdict == PathVerdict::too_long ? "name too long"
                                                     : "unsafe path"));
    if (verdict != PathVerdict::safe)
        return 0;

    // What a safe path must satisfy, stated directly.
    FUZZ_REQUIRE(part.size() < path_capacity);
    FUZZ_REQUIRE(part.empty() || (part[0] != '/' && part[0] != '\\'));
    FUZZ_REQUIRE(!(part.size() >= 2 && part[1] == ':' &&
                   ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'))));
    for (std::string_view component : oracle::components(part))
        FUZZ_REQUIRE(component != "..");

    EntryPath path;
    std::memset(&path, 0x5a, sizeof path);
    set_entry_path(path, part);
    check_path_buffer(path, part);

    const std::string expected = oracle::model_bmp_name(part);
    const std::size_t final_component = part.find_last_of("/\\") == std::string_view::npos
                                            ? 0
                                            : part.find_last_of("/\\") + 1;
    const int rewritten = rewrite_extension(path);
    if (expected.size() >= path_capacity) {
        FUZZ_REQUIRE(rewritten == -1);
        check_path_buffer(path, part);
        return 0;
    }
    FUZZ_REQUIRE(rewritten == 0);
    check_path_buffer(path, expected);
    // Only the final component changed, and it now ends in ".bmp".
    FUZZ_REQUIRE(std::string_view(path.shown, final_component) == part.substr(0, final_component));
    FUZZ_REQUIRE(path.length >= final_component + 4);
    FUZZ_REQUIRE(std::string_view(path.shown + path.length - 4, 4) == ".bmp");
    FUZZ_REQUIRE(judge_path(std::string_view(path.shown, path.length)) == PathVerdict::safe);
    return 0;
}
