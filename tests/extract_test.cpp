// Extraction through the real binary: the tree it leaves, its messages and
// its exit status.

#include "support/extraction.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A Tree without entries stands for an output folder in which the run made nothing.
const Tree no_output = {};

// What a run must leave outside its folder: the archive and the folder.
Tree untouched_outside(const std::vector<TestEntry>& entries, const ArchiveKnobs& knobs = {})
{
    // A key ending in a slash is a directory and holds no content; other keys map to the file's
    // bytes. The archive is built a second time here, so the comparison also shows that the run
    // left its input unchanged, and it relies on build_archive giving the same bytes for the same
    // entries and knobs.
    return {{"in.arc", build_archive(entries, knobs)}, {"out/", ""}};
}

}  // namespace

TEST(Extract, BuildsTheTreeAsStored)
{
    struct Case {
        const char* label;
        std::vector<TestEntry> entries;
        Tree tree;
    };
    // 260 bytes: the 256 byte values in order, then CR LF LF CR. A writer that translates line
    // ends or stops at a zero byte would change the content or its length.
    const std::string all_bytes = [] {
        std::string bytes;
        // The counter is an int because a char cannot reach 256, and the loop would not end.
        for (int i = 0; i < 256; ++i)
            bytes.push_back(static_cast<char>(i));
        return bytes + "\r\n\n\r";
    }();
    // One directory entry 500 levels deep, and a file at its bottom: each
    // level is made inside the one above, never walked to from the folder.
    std::string deep;
    // The finished name has 500 letters and 499 slashes, 999 bytes, and 1001 with "/f". That stays
    // below the 1023 bytes at which RefusesNamesThatDoNotFitAPath sets the limit.
    Tree deep_tree;
    for (int level = 0; level < 500; ++level) {
        deep += (level > 0 ? "/" : "") + std::string("d");
        // The archive names just the deepest directory, but the snapshot lists the levels above it
        // too, so each one needs its own key.
        deep_tree[deep + "/"] = "";
    }
    deep_tree[deep + "/f"] = "F";
    // Names with a zero byte inside are built with an explicit length, since a plain literal would
    // end at the zero: 8 bytes for a/f, the zero and junk, of which a/f is what counts. The big
    // file is 3 MiB and 3 bytes, so a copy through a 1 MiB buffer ends with a short last piece. An
    // empty directory name adds nothing and is no error, unlike the empty file name in
    // StopsAtTheFirstOutputThatCannotBeMade.
    const std::vector<Case> cases = {
        {"empty archive", {}, {}},
        {"one directory 500 levels deep", {dir(deep), file(deep + "/f", "F")}, deep_tree},
        {"directories only", {dir("a"), dir("b/c/d")}, {{"a/", ""}, {"b/", ""}, {"b/c/", ""}, {"b/c/d/", ""}}},
        {"backslashes separate too", {dir("a\\b\\c"), file("a\\b\\c\\f", "F")},
         {{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}, {"a/b/c/f", "F"}}},
        {"trailing separator", {dir("a/b/")}, {{"a/", ""}, {"a/b/", ""}}},
        {"directory named twice", {dir("a"), dir("a"), dir("a/b"), dir("a")}, {{"a/", ""}, {"a/b/", ""}}},
        {"empty directory name", {dir(""), file("x", "1")}, {{"x", "1"}}},
        {"odd sizes back to back",
         {file("one", "1"), dir("d"), file("d/three", "333"), file("d/five", "55555"), file("bin", all_bytes)},
         {{"one", "1"}, {"d/", ""}, {"d/three", "333"}, {"d/five", "55555"}, {"bin", all_bytes}}},
        {"zero byte ends the name", {dir(std::string("a\0b", 3)), file(std::string("a/f\0junk", 8), "data"),
                                     file("next", "ok")},
         {{"a/", ""}, {"a/f", "data"}, {"next", "ok"}}},
        {"file larger than the copy buffer", {file("big", std::string(3 << 20, 'z') + "end")},
         {{"big", std::string(3 << 20, 'z') + "end"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Extraction run = extract(c.entries);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.tree, c.tree);
        EXPECT_EQ(run.outside, untouched_outside(c.entries));
    }
}

TEST(Extract, ReplacesExistingFilesAndKeepsExistingDirectories)
{
    // The callback fills the output folder before the tool runs, so the entries meet a directory
    // and files that already exist.
    Extraction run = extract({dir("keep"), file("keep/old", "new"), file("short", "ab")}, {},
                             [](const std::string& folder) {
                                 ::mkdir((folder + "/keep").c_str(), 0777);
                                 // The old content is longer than the stored 3 bytes on purpose: a
                                 // file opened without being cut to zero length would keep the
                                 // stale tail after "new".
                                 write_file(folder + "/keep/old", "a much longer stale content");
                                 // No entry names this file; it would vanish if an existing
                                 // directory were emptied or made anew.
                                 write_file(folder + "/keep/other", "untouched");
                                 write_file(folder + "/short", "0123456789");
                             });
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.tree, (Tree{{"keep/", ""}, {"keep/old", "new"}, {"keep/other", "untouched"}, {"short", "ab"}}));
}

// On Windows names that differ only in letter case name one file, so the
// later entry writes over the earlier one in place, keeping its spelling;
// on Linux they are two files. Enough entries surround them that worker
// threads take part, and they must keep that order.
TEST(Extract, NamesDifferingOnlyInCaseFollowTheSystemsComparison)
{
    std::vector<TestEntry> entries = {dir("d")};
    Tree expected = {{"d/", ""}};
    for (int i = 0; i < 40; ++i) {
        const std::string name = "d/f" + std::to_string(i);
        entries.push_back(file(name, "x"));
        expected[name] = "x";
    }
    // Index 5 lies behind the directory and f0 to f3, so 36 other files separate this entry from
    // cASE.txt at the end. Its content is longer than "second", so leftovers would show if the
    // later write did not shorten the file.
    entries.insert(entries.begin() + 5, file("d/Case.txt", "first, and longer"));
    entries.push_back(file("d/cASE.txt", "second"));
    // The extension differs, so this is a file of its own under both ways of comparing names.
    entries.push_back(file("d/CASE.raw", "third"));
    entries.push_back(dir("D"));
    entries.push_back(file("D/other", "in d"));
    if (tool_is_windows_program()) {
        // One key covers both entries: the spelling of the first and the content of the second.
        // Likewise D/other is expected under the d that already exists, with no key for D.
        expected["d/Case.txt"] = "second";
        expected["d/CASE.raw"] = "third";
        expected["d/other"] = "in d";
    } else {
        expected["d/Case.txt"] = "first, and longer";
        expected["d/cASE.txt"] = "second";
        expected["d/CASE.raw"] = "third";
        expected["D/"] = "";
        expected["D/other"] = "in d";
    }
    Extraction run = extract(entries);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.tree, expected);
}

TEST(Extract, NewFilesAndDirectoriesFollowTheUmask)
{
    // The tool inherits this mask from the test process. No ASSERT stands between here and the
    // call that restores it, because a failing one returns from the test and would leave the mask
    // in force for later tests.
    mode_t old = ::umask(027);
    TempDir temp;
    write_file(temp / "in.arc", build_archive({dir("d"), file("d/f", "x")}));
    RunResult result = run_tool(TARVOK_BINARY, {"in.arc"}, temp.path);
    ::umask(old);
    ASSERT_EQ(result.status, 0);
    struct stat info;
    ASSERT_EQ(::stat((temp / "d").c_str(), &info), 0);
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
    // one fails the test. 0777 without 027 gives 0750; for the file below, 0666 without 027 gives
    // 0640.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((temp / "d/f").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(Extract, StopsAtTheFirstOutputThatCannotBeMade)
{
    struct Case {
        const char* label;
        std::vector<TestEntry> entries;
        std::function<void(const std::string&)> prepare;
        std::string message;
        Tree tree;
        // Empty means that the same message is expected from both kinds of tool; the default lets
        // most cases leave the field out.
        std::string windows_message = {};   // where Windows' naming rules refuse the name instead
    };
    const std::string too_long(256, 'n');   // one past what a component may hold
    // A file entry does not create its parent folders, while a directory entry creates the levels
    // it lacks. Where such an entry fails partway, the levels already made stay: d/ remains when
    // the 256-byte component below it is refused. Those long paths have 258 and 262 bytes, far
    // below the path limit, so the refusal comes from the file system and not from the tool's own
    // length check.
    const std::vector<Case> cases = {
        {"third entry's folder is missing",
         {file("first", "1"), dir("d"), file("missing/x.bin", "12345"), file("fourth", "4"), dir("fifth")},
         {}, "Could not open missing/x.bin (No such file or directory)\n",
         {{"first", "1"}, {"d/", ""}}},
        {"message keeps the stored backslashes", {file("d\\e\\x.bin", "12345")}, {},
         "Could not open d\\e\\x.bin (No such file or directory)\n", {}},
        {"untagged file with an empty name", {file("", "data"), file("after", "a")}, {},
         "Could not open  (No such file or directory)\n", {}},
        {"file onto an existing directory", {file("first", "1"), file("taken", "x"), file("after", "a")},
         [](const std::string& folder) { ::mkdir((folder + "/taken").c_str(), 0777); },
         "Could not open taken (Is a directory)\n", {{"first", "1"}, {"taken/", ""}}},
        {"directory where a file is in the way", {file("first", "1"), dir("plain/sub"), file("after", "a")},
         [](const std::string& folder) { write_file(folder + "/plain", "file"); },
         "Could not create plain/sub (Not a directory)\n", {{"first", "1"}, {"plain", "file"}}},
        {"directory entry naming a file", {dir("plain"), file("after", "a")},
         [](const std::string& folder) { write_file(folder + "/plain", "file"); },
         "Could not create plain (File exists)\n", {{"plain", "file"}}},
        {"control bytes in the name are escaped", {file("no\x1b]0;dir/f\n", "x")}, {},
         "Could not open no\\x1b]0;dir/f\\x0a (No such file or directory)\n", {},
         "Skipping no\\x1b]0;dir/f\\x0a (unsafe path)\n"},
        {"file name longer than the file system takes", {dir("d"), file("d/" + too_long, "x"), file("after", "a")},
         {}, "Could not open d/" + too_long + " (File name too long)\n", {{"d/", ""}}},
        {"directory name longer than the file system takes", {dir("d/" + too_long + "/sub"), file("after", "a")},
         {}, "Could not create d/" + too_long + "/sub (File name too long)\n", {{"d/", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Extraction run = extract(c.entries, {}, c.prepare);
        EXPECT_EQ(run.result.status, 255);
        // Just the message depends on the tool; status and tree are the same for both, as the run
        // leaves nothing behind in the one case that has a Windows message.
        EXPECT_EQ(run.result.err,
                  tool_is_windows_program() && !c.windows_message.empty() ? c.windows_message : c.message);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.tree, c.tree);
    }
}

// Worker threads make what later entries need while an earlier entry is
// still to fail; the failure then undoes it, files and the directories
// they created, every level of them, so that what stays is what one entry
// after another leaves, on any number of processors. (Windows removes a
// directory only once no handle has it open, and its parent not before.)
TEST(Extract, FailureUndoesDeepDirectoriesMadeAheadOnAnyNumberOfProcessors)
{
    // The number is joined straight to the prefix: files("x/f", 3) gives x/f0, x/f1 and x/f2. No
    // folders are added, so a directory entry for them has to come earlier in the archive.
    auto files = [](const std::string& prefix, int count) {
        std::vector<TestEntry> entries;
        for (int i = 0; i < count; ++i)
            entries.push_back(file(prefix + std::to_string(i), "data of " + prefix + std::to_string(i)));
        return entries;
    };
    // The failing entry is the third, ahead of whatever the parts add. Anything from the parts
    // that is found in the tree afterwards is therefore work done ahead and not undone.
    auto archive = [&](const std::vector<std::vector<TestEntry>>& parts) {
        // A directory, a file in it, and a file of the directory's name, which fails.
        std::vector<TestEntry> entries = {dir("d"), file("d/f", "F"), file("d", "0123456789")};
        for (const std::vector<TestEntry>& part : parts)
            entries.insert(entries.end(), part.begin(), part.end());
        return entries;
    };
    const std::string deep = "x/y/z/w/v/u/t";
    struct Case {
        const char* label;
        std::vector<TestEntry> entries;
    };
    // The file counts give the workers something to do before and behind the directories: the
    // first case has 32 entries, the second 49. In the second, s/r adds an eighth and a ninth
    // level, and files lie at several depths, so undoing must empty a directory before removing it
    // and go from the bottom up.
    const std::vector<Case> cases = {
        {"a directory three levels deep", archive({files("n", 5), {dir("x/y/z")}, files("m", 23)})},
        {"a directory seven levels deep, one below it, and files at several levels",
         archive({files("n", 5), {dir(deep)}, files(deep + "/f", 5), {dir(deep + "/s/r")}, files(deep + "/s/r/f", 5),
                  files("x/y/z/f", 3), files("x/f", 3), files("m", 23)})},
        // The planning thread makes these and, failing at the last, removes
        // them itself before the entry is handled in order.
        {"directories that fail three levels down", archive({files("n", 5), {dir("late/a/b/" + std::string(256, 'n'))},
                                                             files("m", 23)})},
    };
    for (unsigned cpus : {1u, 2u, 7u}) {
        ToolOptions options;
        options.cpus = cpus;
        // The runner refers to options of this loop pass, so it must not be kept beyond it.
        const ToolRunner runner = [&](const std::string& folder) {
            return run_tool_with(TARVOK_BINARY, {"../in.arc"}, folder, options);
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(cpus) + " CPUs");
            Extraction run = extract_by(runner, c.entries);
            EXPECT_EQ(run.result.status, 255);
            // Exactly one message is allowed. In the third case the overlong directory fails as
            // well, but it comes later in the archive, so its error must stay unreported even if a
            // thread met it first.
            EXPECT_EQ(run.result.err, "Could not open d (Is a directory)\n");
            // d and d/f come before the failing entry and stay; the failed attempt to write a file
            // over d must not harm the directory.
            EXPECT_EQ(run.tree, (Tree{{"d/", ""}, {"d/f", "F"}}));
        }
    }
}

TEST(Extract, RefusesHostileNamesAndKeepsLaterEntriesInStep)
{
    // These are refused on both systems, drive letters and backslashes included. A ".." component
    // is enough even where the path would not leave the folder, as in x/.. here.
    const std::vector<std::string> hostile = {"/x",  "\\x",  "..",  "../x", "a/../../x",
                                              "a\\..\\x", "C:x", "c:\\x", "x/.."};
    for (const std::string& name : hostile) {
        for (bool as_directory : {true, false}) {
            SCOPED_TRACE(name + (as_directory ? " as a directory" : " as a file"));
            std::vector<TestEntry> entries = {dir("a"), file("before", "b1")};
            // As a file, the refused entry still has 12 bytes of data in the archive. They must be
            // passed over, or "after" would receive part of them instead of "a22".
            entries.push_back(as_directory ? dir(name) : file(name, "hostile data"));
            entries.push_back(file("after", "a22"));
            entries.push_back(dir("a/later"));
            Extraction run = extract(entries);
            // A skipped entry does not stop the run, yet the exit status must still report it.
            EXPECT_EQ(run.result.status, 255);
            EXPECT_EQ(run.result.err, "Skipping " + name + " (unsafe path)\n");
            EXPECT_EQ(run.tree, (Tree{{"a/", ""}, {"a/later/", ""}, {"after", "a22"}, {"before", "b1"}}));
            EXPECT_EQ(run.outside, untouched_outside(entries));
        }
    }
}

// Names a Windows file system cannot hold as written: there each is
// skipped as unsafe and the run goes on; on Linux they are ordinary names.
TEST(Extract, NamesWindowsCannotHoldAreSkippedThereOnly)
{
    // Device names count in any letter case and with an extension, hence Com1 and nul.tar.gz; the
    // bytes c2 b9 are a superscript one in UTF-8, which Windows accepts as a port digit. The
    // others hold a reserved character or end in a dot or a space.
    const std::vector<std::string> names = {"CON",   "sub/nul.tar.gz", "sub/Com1", "sub/LPT\xc2\xb9.txt",
                                            "sub/x:stream", "sub/q?",   "sub/end.", "sub/end ",
                                            "sub/pipe|", "sub/a<b>", "sub/\"q\"", "sub/*"};
    for (const std::string& name : names) {
        for (bool as_directory : {true, false}) {
            SCOPED_TRACE(name + (as_directory ? " as a directory" : " as a file"));
            std::vector<TestEntry> entries = {dir("sub"), file("before", "b1")};
            entries.push_back(as_directory ? dir(name) : file(name, "data"));
            entries.push_back(file("after", "a22"));
            Extraction run = extract(entries);
            Tree expected = {{"sub/", ""}, {"before", "b1"}, {"after", "a22"}};
            if (tool_is_windows_program()) {
                EXPECT_EQ(run.result.status, 255);
                EXPECT_EQ(run.result.err, "Skipping " + name + " (unsafe path)\n");
            } else {
                EXPECT_EQ(run.result.status, 0);
                EXPECT_EQ(run.result.err, "");
                // On Linux the name is expected byte for byte, with a slash added to the key of a
                // directory.
                expected[name + (as_directory ? "/" : "")] = as_directory ? "" : "data";
            }
            EXPECT_EQ(run.tree, expected);
            EXPECT_EQ(run.outside, untouched_outside(entries));
        }
    }
}

TEST(Extract, RefusesNamesThatDoNotFitAPath)
{
    // Five components of 200 bytes, then a file name that makes 1023 bytes:
    // the longest path that fits with its terminating zero.
    std::string folder;
    // The loop runs over a std::string because the bare literal would also yield its terminating
    // zero as a sixth letter. Five times 200 letters and four slashes make 1004 bytes.
    for (char letter : std::string("abcde"))
        folder += (folder.empty() ? "" : "/") + std::string(200, letter);
    // 1023 less 1004 less the slash leaves 18 letters, so no component comes near the file
    // system's own limit and the path length alone decides.
    const std::string longest = folder + "/" + std::string(1023 - folder.size() - 1, 'f');
    const std::string too_long = longest + "g";
    ASSERT_EQ(longest.size(), 1023u);
    Extraction run = extract({dir(folder), file(longest, "fits"), file(too_long, "skipped"), dir(too_long),
                              file("after", "a")});
    EXPECT_EQ(run.result.status, 255);
    // The message appears twice, once for the file and once for the directory of the same name.
    EXPECT_EQ(run.result.err, "Skipping " + too_long + " (name too long)\nSkipping " + too_long + " (name too long)\n");
    EXPECT_EQ(run.tree.count(longest), 1u);
    EXPECT_EQ(run.tree.count("after"), 1u);
    EXPECT_EQ(run.tree.size(), 7u);  // five folders and two files
}

TEST(Extract, RefusesMalformedArchivesBeforeCreatingAnything)
{
    const std::vector<TestEntry> entries = {dir("made"), file("made/f", "12345"), file("g", "678")};
    struct Case {
        ArchiveKnobs knobs;
        std::string reason;
    };
    // Each case starts from default knobs and changes one field, so one defect alone explains the
    // refusal. The parameter is a plain function pointer, to which a lambda converts only if it
    // captures nothing.
    auto knobs = [](void (*set)(ArchiveKnobs&)) {
        ArchiveKnobs k;
        set(k);
        return k;
    };
    // Overrides count entries from zero and messages from one: the name length set at index 2 is
    // reported as entry 3.
    const std::vector<Case> cases = {
        {knobs([](ArchiveKnobs& k) { k.truncate_to = 7; }), "file shorter than its 16-byte header"},
        {knobs([](ArchiveKnobs& k) { k.index_offset = 3; }), "index offset points into the archive header"},
        {knobs([](ArchiveKnobs& k) { k.index_offset = 0x80000000; }), "index header runs past end of file"},
        {knobs([](ArchiveKnobs& k) { k.index_size = 0; }), "index size smaller than the 32-byte index header"},
        {knobs([](ArchiveKnobs& k) { k.truncate_to = 100; }), "index runs past end of file"},
        {knobs([](ArchiveKnobs& k) { k.count = 0xffffffff; }), "entry count too large for the index"},
        {knobs([](ArchiveKnobs& k) { k.name_length = NameLengthOverride{2, 0xffff}; }),
         "entry 3 name runs past end of index"},
        {knobs([](ArchiveKnobs& k) { k.stored_size = StoredSizeOverride{1, 6}; }), "entry 3 data overlap the index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Extraction run = extract(entries, c.knobs);
        EXPECT_EQ(run.result.status, 255);
        // The path is repeated as it was given on the command line, relative to the output folder
        // in which the tool runs.
        EXPECT_EQ(run.result.err, "Invalid archive ../in.arc (" + c.reason + ")\n");
        EXPECT_EQ(run.result.out, "");
        // Even when the defect is in entry 3, the valid directory "made" before it must be absent,
        // so the whole index has to be checked before the first output is created.
        EXPECT_EQ(run.tree, no_output);
    }
}

TEST(Extract, WriteFailureIsReportedAndThePartialFileRemoved)
{
    // Under a file size limit the kernel writes what fits, then refuses the
    // rest with EFBIG. The small entry fails within its one write; the large
    // one, copied through the 1 MiB buffer, once two buffers of it are on disk.
    struct Case {
        std::size_t size;
        std::uint64_t limit;
    };
    // In the first case 3 of 5 bytes fit. In the second the limit is 2 MiB for a 3 MiB file, so
    // the third buffer is the one refused.
    for (const Case& c : {Case{5, 3}, Case{std::size_t{3} << 20, std::uint64_t{2} << 20}}) {
        SCOPED_TRACE(c.size);
        TempDir temp;
        const std::string folder = temp / "out";
        ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(write_archive(temp / "in.arc",
                                {file("first", "1"), file("big", std::string(c.size, 'f')), file("after", "a")}),
                  0);
        // Going over the limit also raises SIGXFSZ, which by default ends the process. The message
        // and status 255 can be seen only if that signal does not kill the tool.
        RunResult result = run_tool_with_file_size_limit(TARVOK_BINARY, {"../in.arc"}, folder, c.limit);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, "Could not write big (File too large)\n");
        // The one byte of "first" is under both limits and stays; "after" shows that the run ended
        // at the failed write.
        EXPECT_EQ(snapshot_tree(folder), (Tree{{"first", "1"}}));
    }
}

TEST(Extract, RoundTripOfARandomTree)
{
    // A fixed seed lets a failing run be repeated with the same tree.
    std::mt19937 random(20261222);
    std::vector<TestEntry> entries;
    Tree expected;
    // The elements are prefixes that already end in their separator; the empty one stands for the
    // output folder itself.
    std::vector<std::string> folders = {""};
    for (int i = 0; i < 400; ++i) {
        // This reference points into folders, and the push_back further down may move the
        // elements. The name is built from it first, and it must not be used after that push.
        const std::string& parent = folders[random() % folders.size()];
        // The running number keeps names distinct, so no entry replaces another. The letter says
        // nothing about the kind: f12 may well be a directory.
        std::string name = parent + (random() % 2 ? "d" : "f") + std::to_string(i);
        if (random() % 4 == 0) {
            std::string separator = random() % 2 ? "/" : "\\";
            entries.push_back(dir(name));
            // The prefix keeps the separator as drawn, so deeper names can mix both kinds, while
            // the expected tree uses slashes throughout: d3\f7 is looked up as d3/f7.
            folders.push_back(name + separator);
            std::string shown = name;
            for (char& ch : shown)
                if (ch == '\\')
                    ch = '/';
            expected[shown + "/"] = "";
            // Parents of a directory are its prefixes, which exist already.
        } else {
            // About one file in ten gets 1 to 70000 bytes, the others 1 to 300; the added 1 rules
            // out empty files.
            std::size_t size = 1 + random() % (random() % 10 == 0 ? 70000 : 300);
            std::string data(size, '\0');
            for (char& ch : data)
                ch = static_cast<char>(random());
            // The entry is stored before the loop below rewrites the name, so the archive keeps
            // the backslashes and just the expected key is changed.
            entries.push_back(file(name, data));
            for (char& ch : name)
                if (ch == '\\')
                    ch = '/';
            expected[name] = data;
        }
    }
    Extraction run = extract(entries);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.tree, expected);
}
