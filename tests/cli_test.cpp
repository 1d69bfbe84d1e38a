// The command line and the run's messages, through the real binary.

#include "main/run.h"
#include "support/extraction.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

TEST(CommandLine, WrongArgumentCountPrintsBannerAndUsage)
{
    struct Case {
        std::vector<std::string> args;
        std::string argv0;
    };
    const std::vector<Case> cases = {
        {{}, "tarvok"},
        {{}, "./x"},
        {{"a.arc", "b.arc"}, "/usr/bin/tarvok"},
        {{"a", "b", "c"}, "t"},
    };
    for (const Case& c : cases) {
        TempDir temp;
        write_file(temp / "a.arc", build_archive({dir("made")}));
        RunResult result = run_tool(TARVOK_BINARY, c.args, temp.path, c.argv0);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, "tarvok v1.0\n\nusage: " + c.argv0 + " <input>\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(snapshot_tree(temp.path), (Tree{{"a.arc", build_archive({dir("made")})}}));
    }
}

TEST(CommandLine, NoProgramNameAtAllShowsTheToolsName)
{
    // The kernel supplies an empty argv[0] to programs started with none, so
    // argc 0 is reached by calling the run directly.
    char* argv[] = {nullptr};
    testing::internal::CaptureStderr();
    int status = run(0, argv);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarvok v1.0\n\nusage: tarvok <input>\n");
    EXPECT_EQ(status, -1);
}

TEST(CommandLine, ArchivesThatCannotBeOpened)
{
    TempDir temp;
    ::mkdir((temp / "folder.arc").c_str(), 0777);
    write_file(temp / "locked.arc", build_archive({dir("d")}));
    ::chmod((temp / "locked.arc").c_str(), 0);
    struct Case {
        std::string path;
        std::string message;
    };
    std::vector<Case> cases = {
        {"missing.arc", "Could not open missing.arc (No such file or directory)\n"},
        {"folder.arc", "Could not open folder.arc (Is a directory)\n"},
        {"-x", "Could not open -x (No such file or directory)\n"},
        {"", "Could not open  (No such file or directory)\n"},
        {"\xc3\xa9\xe6\x97\xa5-gone.arc", "Could not open \xc3\xa9\xe6\x97\xa5-gone.arc (No such file or directory)\n"},
    };
    if (::geteuid() != 0)  // root reads any file
        cases.push_back({"locked.arc", "Could not open locked.arc (Permission denied)\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Tree before = snapshot_tree(temp.path);
        RunResult result = run_tool(TARVOK_BINARY, {c.path}, temp.path);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(snapshot_tree(temp.path), before);
    }
}

TEST(CommandLine, ArgumentBeginningWithDashIsAPath)
{
    TempDir temp;
    write_file(temp / "-v", build_archive({dir("made")}));
    RunResult result = run_tool(TARVOK_BINARY, {"-v"}, temp.path);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(snapshot_tree(temp.path).count("made/"), 1u);
}

TEST(CommandLine, ArchiveNamesBeyondAsciiAreOpened)
{
    // é and 日: beyond any ANSI code page that has the one, the other.
    const std::string name = "\xc3\xa9\xe6\x97\xa5.arc";
    TempDir temp;
    write_file(temp / name, build_archive({dir("made")}));
    ::mkdir((temp / "sub").c_str(), 0777);
    struct Case {
        std::string cwd;
        std::string argument;
    };
    for (const Case& c : std::vector<Case>{{temp.path, name}, {temp / "sub", "../" + name}}) {
        SCOPED_TRACE(c.argument);
        RunResult result = run_tool(TARVOK_BINARY, {c.argument}, c.cwd);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(snapshot_tree(c.cwd).count("made/"), 1u);
    }
}

TEST(CommandLine, EveryMessageLineEndsAsTheSystemEndsLines)
{
    // A Windows program writes standard error in text mode, which turns each
    // LF into CR LF; on Linux a line ends in a bare LF. The usage message
    // holds an empty line, the skipped entries one line each.
    const std::string end = tool_is_windows_program() ? "\r\n" : "\n";
    TempDir temp;
    RunResult usage = run_tool(TARVOK_BINARY, {}, temp.path);
    EXPECT_EQ(usage.status, 255);
    const std::string banner = "tarvok v1.0" + end + end + "usage: ";
    EXPECT_EQ(usage.err_raw.substr(0, banner.size()), banner);
    ASSERT_GE(usage.err_raw.size(), (" <input>" + end).size());
    EXPECT_EQ(usage.err_raw.substr(usage.err_raw.size() - (" <input>" + end).size()), " <input>" + end);

    Extraction run = extract({file("../a", "1"), dir("/b"), file("kept", "2")});
    EXPECT_EQ(run.result.status, 255);
    EXPECT_EQ(run.result.err_raw, "Skipping ../a (unsafe path)" + end + "Skipping /b (unsafe path)" + end);
    EXPECT_EQ(run.tree, (Tree{{"kept", "2"}}));
}
