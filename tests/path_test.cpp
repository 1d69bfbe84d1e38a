/*
 * Checks which verdict judge_path gives a path string under the posix and the windows rules, and
 * how the text helpers cut, convert, escape and split names. The larger tests loop over a table of
 * inputs and expected results, and SCOPED_TRACE puts the path at hand into a failure message. The
 * paths are only strings here: the tests create no files, share no state and can run in any order.
 * Several inputs stand in the tables of both rule sets, so a changed rule may need new
 * expectations in more than one test.
 */
#include "paths/path_judge.h"
#include "paths/path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Two dots are refused only as a whole component: "..a/b.." and "..." pass, "x/.." does not. Slash
// and backslash both separate components, so "a\..\x" is refused like its slash form.
TEST(JudgePath, NamesTheReasonForEachRefusal)
{
    struct Case {
        std::string path;
        PathVerdict verdict;
    };
    // A drive letter counts only at the start and only as a letter: "C:x" is refused while "a/C:x"
    // and "1:x" pass. Length is judged after the components: 1023 bytes pass and 1024 are too
    // long, yet 5000 bytes followed by "/../x" must give dot_dot. Judging the length first would
    // break that last row.
    const std::vector<Case> cases = {
        {"", PathVerdict::safe},
        {"a", PathVerdict::safe},
        {"a/b\\c", PathVerdict::safe},
        {"a/b/", PathVerdict::safe},
        {"...", PathVerdict::safe},
        {"..a/b..", PathVerdict::safe},
        {"a/.../b", PathVerdict::safe},
        {".", PathVerdict::safe},
        {"a/C:x", PathVerdict::safe},
        {"1:x", PathVerdict::safe},
        {"/x", PathVerdict::absolute},
        {"\\x", PathVerdict::absolute},
        {"/", PathVerdict::absolute},
        {"C:x", PathVerdict::drive_letter},
        {"c:\\x", PathVerdict::drive_letter},
        {"z:", PathVerdict::drive_letter},
        {"..", PathVerdict::dot_dot},
        {"../x", PathVerdict::dot_dot},
        {"a/../../x", PathVerdict::dot_dot},
        {"a\\..\\x", PathVerdict::dot_dot},
        {"x/..", PathVerdict::dot_dot},
        {"a//..//b", PathVerdict::dot_dot},
        {".../..", PathVerdict::dot_dot},   // a pair of dots found inside "..." first
        {std::string(1023, 'n'), PathVerdict::safe},
        {std::string(1024, 'n'), PathVerdict::too_long},
        {std::string(5000, 'n') + "/../x", PathVerdict::dot_dot},
    };
    for (const Case& c : cases) {
        // The cut at 40 bytes keeps the 5000-byte row from flooding a failure message. The empty
        // path is fine too, since substr accepts a start equal to the size.
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(judge_path(c.path), c.verdict);
    }
    // EXPECT_STREQ compares the characters; EXPECT_EQ on C strings would compare their addresses.
    EXPECT_STREQ(verdict_text(PathVerdict::dot_dot), "unsafe path");
    EXPECT_STREQ(verdict_text(PathVerdict::too_long), "name too long");
}

// The rows fix an order: checks on the whole path first, then the components from left to right,
// then the length. So "ab:c/../x" is dot_dot although its first component holds a colon, and
// "a?/con" is bad_character although a device name follows.
TEST(JudgePath, WindowsRulesRefuseDevicesStreamsAndNamesWindowsWouldChange)
{
    struct Case {
        std::string path;
        PathVerdict verdict;
    };
    // Order matters within one component as well: "con:" is a colon refusal and "con." a device
    // name, not a trailing dot. When adding rows, remember that a hex escape swallows every hex
    // digit after it, so a byte such as \xb9 must not be followed directly by a digit or a letter
    // from a to f.
    const std::vector<Case> cases = {
        // Safe under both rule sets, some of them close to a refusal.
        {"", PathVerdict::safe},
        {"a/b\\c.txt", PathVerdict::safe},
        {"a/b/", PathVerdict::safe},
        {".", PathVerdict::safe},
        {"a/./b", PathVerdict::safe},
        {".hidden", PathVerdict::safe},
        {"..a/b.c", PathVerdict::safe},
        {" a", PathVerdict::safe},
        {"console", PathVerdict::safe},
        {"xcon", PathVerdict::safe},
        {"con_", PathVerdict::safe},
        {"com10", PathVerdict::safe},
        {"lpt", PathVerdict::safe},
        {"comx", PathVerdict::safe},
        {"com\xc2\xb4", PathVerdict::safe},   // acute accent, not a superscript
        {"com\xc2", PathVerdict::safe},
        {"conin", PathVerdict::safe},
        {"a\x7f", PathVerdict::safe},
        {"caf\xc3\xa9/na\xefve", PathVerdict::safe},
        {std::string(1023, 'n'), PathVerdict::safe},
        // The checks shared with the posix rules come first.
        {"/x", PathVerdict::absolute},
        {"\\con", PathVerdict::absolute},
        {"C:x", PathVerdict::drive_letter},
        {"c:\\x", PathVerdict::drive_letter},
        {"ab:c/../x", PathVerdict::dot_dot},
        {"con/..", PathVerdict::dot_dot},
        // Device and share paths.
        {"\\\\?\\C:\\x", PathVerdict::device_path},
        {"\\\\.\\PhysicalDrive0", PathVerdict::device_path},
        {"//server/share", PathVerdict::device_path},
        {"/\\x", PathVerdict::device_path},
        {"\\/x", PathVerdict::device_path},
        {"//", PathVerdict::device_path},
        // Colons past the drive letter.
        {"ab:c", PathVerdict::colon},
        {"a/b:stream", PathVerdict::colon},
        {"file.txt::$DATA", PathVerdict::colon},
        {"a/C:x", PathVerdict::colon},
        {"1:x", PathVerdict::colon},
        {"con:", PathVerdict::colon},
        // Characters no Windows name holds.
        {"a<b", PathVerdict::bad_character},
        {"a>b", PathVerdict::bad_character},
        {"a\"b", PathVerdict::bad_character},
        {"a|b", PathVerdict::bad_character},
        {"d/x?y", PathVerdict::bad_character},
        {"*", PathVerdict::bad_character},
        {"a\x01", PathVerdict::bad_character},
        {"a/\x1f", PathVerdict::bad_character},
        {"tab\there", PathVerdict::bad_character},
        // Device names: any case, any extension, spaces before the extension.
        {"con", PathVerdict::device_name},
        {"CON", PathVerdict::device_name},
        {"Con.txt", PathVerdict::device_name},
        {"prn", PathVerdict::device_name},
        {"aux.c", PathVerdict::device_name},
        {"nul.tar.gz", PathVerdict::device_name},
        {"NUL .txt", PathVerdict::device_name},
        {"nul  ", PathVerdict::device_name},
        {"con.", PathVerdict::device_name},
        {"a/b/lpt1", PathVerdict::device_name},
        {"dir\\Com9.log", PathVerdict::device_name},
        {"com0", PathVerdict::device_name},
        {"LPT0", PathVerdict::device_name},
        {"CONIN$", PathVerdict::device_name},
        {"conout$.x", PathVerdict::device_name},
        {"com\xc2\xb9", PathVerdict::device_name},    // COM¹ in UTF-8
        {"LPT\xc2\xb2.txt", PathVerdict::device_name},
        {"lpt\xc2\xb3", PathVerdict::device_name},
        {"com\xb9", PathVerdict::device_name},        // COM¹ in code page 1252
        {"COM\xb2", PathVerdict::device_name},
        {"lpt\xb3.dat", PathVerdict::device_name},
        {"x/con/y", PathVerdict::device_name},
        // Trailing dots and spaces, which Windows drops.
        {"a.", PathVerdict::trailing_dot},
        {"a ", PathVerdict::trailing_dot},
        {"...", PathVerdict::trailing_dot},
        {".. ", PathVerdict::trailing_dot},
        {". ", PathVerdict::trailing_dot},
        {" ", PathVerdict::trailing_dot},
        {"a../x", PathVerdict::trailing_dot},
        {"d/b..", PathVerdict::trailing_dot},
        // The first refused component decides; the length is judged last.
        {"a?/con", PathVerdict::bad_character},
        {"con/a?", PathVerdict::device_name},
        {std::string(1024, 'n'), PathVerdict::too_long},
        {std::string(1030, 'n') + "/nul", PathVerdict::device_name},
    };
    for (const Case& c : cases) {
        // Some rows hold control bytes, which would garble the test output unescaped. Cutting
        // before escaping makes the 40 count bytes of the path and splits no escape.
        SCOPED_TRACE(printable_name(c.path.substr(0, 40)));
        EXPECT_EQ(judge_path(c.path, PathRules::windows), c.verdict);
        // Length is left out because its text differs, as the first test checks; for a safe path
        // no wording is laid down.
        if (c.verdict != PathVerdict::safe && c.verdict != PathVerdict::too_long) {
            EXPECT_STREQ(verdict_text(c.verdict), "unsafe path");
        }
    }
}

TEST(JudgePath, PosixRulesAllowWhatOnlyWindowsRefuses)
{
    struct Case {
        std::string path;
        PathVerdict verdict;
    };
    // Each of these paths is refused under the windows rules, some for another reason:
    // "//server/share" is device_path there and absolute here. The last row is device_name there
    // but too_long here, since "nul" is an ordinary name and only the length remains to refuse.
    const std::vector<Case> cases = {
        {"con", PathVerdict::safe},
        {"d/nul.tar.gz", PathVerdict::safe},
        {"com\xb9", PathVerdict::safe},
        {"ab:c", PathVerdict::safe},
        {"a/C:x", PathVerdict::safe},
        {"a.", PathVerdict::safe},
        {"...", PathVerdict::safe},
        {".. ", PathVerdict::safe},
        {"x?y", PathVerdict::safe},
        {"a\x01", PathVerdict::safe},
        {"//server/share", PathVerdict::absolute},
        {"\\\\?\\C:\\x", PathVerdict::absolute},
        {std::string(1030, 'n') + "/nul", PathVerdict::too_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable_name(c.path.substr(0, 40)));
        EXPECT_EQ(judge_path(c.path, PathRules::posix), c.verdict);
        // Leaving out the rule set must mean posix; with windows as the default, the first row
        // would already fail.
        EXPECT_EQ(judge_path(c.path), c.verdict);
    }
}

TEST(PathText, NameEndsAtItsFirstZeroByte)
{
    // The explicit length is needed: built from the literal alone, the string would end at the
    // zero byte before path_part saw it, and the test would prove nothing. With the zero byte in
    // front, the name is empty.
    EXPECT_EQ(path_part(std::string("a\0b", 3)), "a");
    EXPECT_EQ(path_part("abc"), "abc");
    EXPECT_EQ(path_part(std::string("\0b", 2)), "");
}

TEST(PathText, SystemPathUsesSlashesWhileShownPathKeepsBackslashes)
{
    EntryPath path;
    // Separators are swapped one for one, so both forms have the same six characters, and the
    // length leaves out the terminating zero. The trailing separator is kept.
    set_entry_path(path, "a\\b/c\\");
    EXPECT_STREQ(path.shown, "a\\b/c\\");
    EXPECT_STREQ(path.system, "a/b/c/");
    EXPECT_EQ(path.length, 6u);
}

TEST(PathText, ControlBytesArePrintedAsHexEscapes)
{
    // The length of 10 counts the escape byte, "[31mb", the 0x7f byte, newline and tab after the
    // "a". Each control byte becomes four characters, with two lowercase hex digits even for 0x0a.
    EXPECT_EQ(printable_name(std::string("a\x1b[31mb\x7f\n\t", 10)), "a\\x1b[31mb\\x7f\\x0a\\x09");
    // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable; "~" is 0x7e, the last
    // character before the escaped 0x7f.
    EXPECT_EQ(printable_name("caf\xc3\xa9 \\ ok~"), "caf\xc3\xa9 \\ ok~");
}

TEST(PathText, SplitsAFilePathIntoItsDirectoryAndName)
{
    struct Case {
        std::string path;
        std::string parent;
        std::string name;
        bool trailing;
    };
    // Trailing separators are dropped before the name is looked for: "a/b//" gives "a" and "b".
    // Between parent and name only one separator goes, so "a//f" keeps "a/" as its parent.
    const std::vector<Case> cases = {
        {"", "", "", false},
        {"f", "", "f", false},
        {"a/f", "a", "f", false},
        {"a/b/c/f.txt", "a/b/c", "f.txt", false},
        {"a//f", "a/", "f", false},
        {"a/", "", "a", true},
        {"a/b//", "a", "b", true},
        {"a/.", "a", ".", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const PathSplit split = split_path(c.path);
        EXPECT_EQ(split.parent, c.parent);
        EXPECT_EQ(split.name, c.name);
        EXPECT_EQ(split.trailing_separator, c.trailing);
        if (!c.trailing) {   // the name can be handed on as a zero-terminated string
            // Equal end pointers prove that the name lies inside c.path, not in a copy, so it is
            // valid only as long as that string. Even the empty name must point there. With a
            // trailing separator the byte after the name is a slash, not the zero.
            EXPECT_EQ(split.name.data() + split.name.size(), c.path.data() + c.path.size());
        }
    }
}

TEST(JudgePath, RefusalsOnlyInTheFinalComponentAreTold)
{
    struct Case {
        std::string path;
        bool final_only;   // under the windows rules
    };
    // A path must pass up to its last component and fail there. "con/x." fails in both places and
    // so gives false. The last four rows are refused by the posix rules too, whatever the final
    // component holds.
    const std::vector<Case> cases = {
        {"x.", true},
        {"x ", true},
        {"d/x.", true},
        {"d\\e/con", true},
        {"d/a:b", true},
        {"d/q?", true},
        {"d/nul.txt", true},
        {"d./x", false},          // the refusal lies in a directory on the way
        {"con/x.", false},
        {"d/x./", false},         // no final component: the name is a directory's
        {"../x.", false},         // refused under every rule set
        {"/x.", false},
        {"C:x.", false},
        {std::string(1030, 'n') + ".", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable_name(c.path.substr(0, 40)));
        EXPECT_EQ(refused_only_in_final_component(c.path, PathRules::windows), c.final_only);
        // The posix rules have no refusal of this kind in the table, so the answer is false even
        // where the windows rules give true.
        EXPECT_FALSE(refused_only_in_final_component(c.path, PathRules::posix));
    }
}
