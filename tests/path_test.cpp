#include "output/path_judge.h"
#include "output/path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(JudgePath, NamesTheReasonForEachRefusal)
{
    struct Case {
        std::string path;
        PathVerdict verdict;
    };
    const std::vector<Case> cases = {
        {"", PathVerdict::safe},
        {"a", PathVerdict::safe},
        {"a/b\\c", PathVerdict::safe},
        {"a/b/", PathVerdict::safe},
        {"...", PathVerdict::safe},
        {"..a/b..", PathVerdict::safe},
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
        {std::string(1023, 'n'), PathVerdict::safe},
        {std::string(1024, 'n'), PathVerdict::too_long},
        {std::string(5000, 'n') + "/../x", PathVerdict::dot_dot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(judge_path(c.path), c.verdict);
    }
    EXPECT_STREQ(verdict_text(PathVerdict::dot_dot), "unsafe path");
    EXPECT_STREQ(verdict_text(PathVerdict::too_long), "name too long");
}

TEST(PathText, NameEndsAtItsFirstZeroByte)
{
    EXPECT_EQ(path_part(std::string("a\0b", 3)), "a");
    EXPECT_EQ(path_part("abc"), "abc");
    EXPECT_EQ(path_part(std::string("\0b", 2)), "");
}

TEST(PathText, SystemPathUsesSlashesWhileShownPathKeepsBackslashes)
{
    EntryPath path;
    set_entry_path(path, "a\\b/c\\");
    EXPECT_STREQ(path.shown, "a\\b/c\\");
    EXPECT_STREQ(path.system, "a/b/c/");
    EXPECT_EQ(path.length, 6u);
}

TEST(PathText, ControlBytesArePrintedAsHexEscapes)
{
    EXPECT_EQ(printable_name(std::string("a\x1b[31mb\x7f\n\t", 10)), "a\\x1b[31mb\\x7f\\x0a\\x09");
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
            EXPECT_EQ(split.name.data() + split.name.size(), c.path.data() + c.path.size());
        }
    }
}
