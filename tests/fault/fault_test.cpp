// Failing disks, through the real binary. libfiu's POSIX preload library
// (Debian's fiu-utils) fails chosen calls of open, pread, writev, ftruncate
// and close, or shortens reads and writes; fiu_nth.so picks which call, and
// wraps openat itself, which libfiu does not. libfiu has no failure point for
// mkdirat or copy_file_range, so those are failed with strace's system call
// injection.
//
// Every failure must give its one line on standard error, status 255 and
// leave no partial file; entries before the failing one stay complete and
// nothing after it is made. EINTR and short transfers must be retried and
// give exactly the output of an undisturbed run. These archives are small
// enough for the tool to extract them on its own thread; worker_fault_test.cpp
// has the faults of archives it spreads over worker threads.

#include "fault_run.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Three file entries of 600 KiB: each is written from memory (not copied in
// the kernel), and no read of the archive brings in more than one whole
// entry, so each entry has its own pread, openat, writev and close.
constexpr std::size_t entry_size = 600 * 1024;
const std::vector<std::string> file_names = {"d/first", "d/middle", "d/last"};

std::vector<TestEntry> three_files()
{
    std::vector<TestEntry> entries = {dir("d")};
    for (std::size_t i = 0; i < file_names.size(); ++i)
        entries.push_back(file(file_names[i], contents(static_cast<char>('a' + i), entry_size)));
    return entries;
}

const char* const open_point = "posix/io/oc/open";
const char* const create_point = "openat/create";   // fiu_nth.so's: openat with O_CREAT
const char* const in_place_point = "openat/write";  // fiu_nth.so's: openat for writing, no O_CREAT
const char* const pread_point = "posix/io/rw/pread";
const char* const writev_point = "posix/io/rw/writev";
const char* const pwritev_point = "posix/io/rw/pwritev";
const char* const ftruncate_point = "posix/io/rw/ftruncate";
const char* const close_point = "posix/io/oc/close";

// Calls of each point before the first file entry's: the three reads of
// the archive header, the index header and the index. The archive and the
// folder are opened with open, the directories with openat2.
const std::map<std::string, unsigned long> calls_before_entries = {
    {create_point, 0}, {pread_point, 3}, {writev_point, 0}, {close_point, 0}};

// Closed at the end of the run, after every entry: the directory
// descriptors held for "" and "d", the folder and the archive.
constexpr unsigned long closes_at_end = 4;

std::string count_only(const std::vector<const char*>& points)
{
    std::string rules;
    for (const char* point : points) {
        if (!rules.empty())
            rules += ',';
        rules += point;
        rules += ":0:0:0";
    }
    return rules;
}

// The call numbers below rest on the tool's I/O pattern for three_files():
// this test fails first, and says so, if the pattern changes. Each fresh
// file is one openat that creates it, one writev and one close.
TEST(FaultInjection, CallPatternIsOnePerFileEntry)
{
    Outcome outcome = run_under(fiu(count_only({open_point, create_point, in_place_point, pread_point, writev_point,
                                                ftruncate_point, close_point})),
                                three_files());
    ASSERT_EQ(outcome.result.status, 0) << outcome.result.err;
    EXPECT_EQ(digest(outcome.tree), digest(expected_tree(three_files(), 99)));
    const unsigned long files = file_names.size();
    EXPECT_EQ(outcome.calls[open_point], 2u);   // the archive and the folder, nothing else
    EXPECT_EQ(outcome.calls[create_point], files);
    EXPECT_EQ(outcome.calls[in_place_point], 0u);
    EXPECT_EQ(outcome.calls[pread_point], calls_before_entries.at(pread_point) + files);
    EXPECT_EQ(outcome.calls[writev_point], files);
    EXPECT_EQ(outcome.calls[ftruncate_point], 0u);
    EXPECT_EQ(outcome.calls[close_point], files + closes_at_end);
}

struct FailureCase {
    const char* point;
    std::size_t file;   // 0 first, 1 middle, 2 last
    int error;
    const char* message;   // printf format with the output name, or the archive path
};

std::string message_for(const FailureCase& c)
{
    const std::string name = file_names[c.file];
    const std::string reason = std::strerror(c.error);
    if (std::string(c.message) == "read")
        return "Could not read ../in.arc (" + reason + ")\n";
    return std::string("Could not ") + c.message + " " + name + " (" + reason + ")\n";
}

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.point << " call for file " << c.file << ", " << strerrorname_np(c.error);
}

std::string failure_case_name(const testing::TestParamInfo<FailureCase>& test)
{
    const std::string point = test.param.point;
    const char* const position[] = {"first", "middle", "last"};
    return point.substr(point.rfind('/') + 1) + "_" + position[test.param.file] + "_" +
           strerrorname_np(test.param.error);
}

class FailingCall : public testing::TestWithParam<FailureCase> {};

TEST_P(FailingCall, IsReportedAndLeavesNoPartialFile)
{
    const FailureCase& c = GetParam();
    const unsigned long call = calls_before_entries.at(c.point) + c.file + 1;
    const std::string rule = std::string(c.point) + ":" + std::to_string(call) + ":1:" + std::to_string(c.error);
    Outcome outcome = run_under(fiu(rule), three_files());
    // The run reached the call that was to fail.
    EXPECT_GE(outcome.calls[c.point], call);
    EXPECT_EQ(outcome.result.status, 255);
    EXPECT_EQ(outcome.result.err, message_for(c)) << "call " << call << " of " << c.point;
    EXPECT_EQ(outcome.result.out, "");
    // Entries before the failing one are complete; it and those after are absent.
    EXPECT_EQ(digest(outcome.tree), digest(expected_tree(three_files(), 1 + c.file)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailingCall,
    testing::Values(FailureCase{create_point, 0, ENOSPC, "open"}, FailureCase{create_point, 1, EIO, "open"},
                    FailureCase{create_point, 2, EACCES, "open"}, FailureCase{create_point, 2, ENOSPC, "open"},
                    FailureCase{pread_point, 0, EIO, "read"}, FailureCase{pread_point, 1, EIO, "read"},
                    FailureCase{pread_point, 2, EIO, "read"},
                    FailureCase{writev_point, 0, ENOSPC, "write"}, FailureCase{writev_point, 1, EIO, "write"},
                    FailureCase{writev_point, 2, ENOSPC, "write"}, FailureCase{writev_point, 2, EDQUOT, "write"},
                    FailureCase{close_point, 0, EIO, "write"}, FailureCase{close_point, 1, ENOSPC, "write"},
                    FailureCase{close_point, 2, EIO, "write"}),
    failure_case_name);

// An existing file longer than its entry is written over in place, then
// cut to the entry's length. A failure on the way is reported as for a new
// file, and the file is removed: its old contents are gone either way.
struct InPlaceCase {
    const char* name;
    const char* point;
    unsigned long call;   // d/middle's call of point
    int error;
};

void PrintTo(const InPlaceCase& c, std::ostream* out)
{
    *out << c.point << " call " << c.call << ", " << strerrorname_np(c.error);
}

std::string in_place_case_name(const testing::TestParamInfo<InPlaceCase>& test)
{
    return test.param.name;
}

class FailingInPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(FailingInPlace, IsReportedAndRemovesTheFile)
{
    const InPlaceCase& c = GetParam();
    const Tree before = {{"d/", ""}, {"d/middle", contents('z', entry_size + 100 * 1024)}};
    const std::string rules = std::string(c.point) + ":" + std::to_string(c.call) + ":1:" + std::to_string(c.error) +
                              "," + in_place_point + ":0:0:0";
    Outcome outcome = run_under(fiu(rules), three_files(), before);
    // d/middle was opened in place, and the run reached the call that was to fail.
    EXPECT_EQ(outcome.calls[in_place_point], 1u);
    EXPECT_GE(outcome.calls[c.point], c.call);
    EXPECT_EQ(outcome.result.status, 255);
    EXPECT_EQ(outcome.result.err, "Could not write d/middle (" + std::string(std::strerror(c.error)) + ")\n");
    EXPECT_EQ(digest(outcome.tree), digest(expected_tree(three_files(), 2)));
}

INSTANTIATE_TEST_SUITE_P(Table, FailingInPlace,
                         testing::Values(InPlaceCase{"ftruncate_EIO", ftruncate_point, 1, EIO},
                                         InPlaceCase{"ftruncate_EPERM", ftruncate_point, 1, EPERM},
                                         InPlaceCase{"writev_ENOSPC", writev_point, 2, ENOSPC},
                                         InPlaceCase{"close_EIO", close_point, 2, EIO}),
                         in_place_case_name);

struct RetryCase {
    const char* name;
    std::string rules;
};

void PrintTo(const RetryCase& c, std::ostream* out)
{
    *out << c.rules;
}

std::string retry_case_name(const testing::TestParamInfo<RetryCase>& test)
{
    return test.param.name;
}

class RetriedCall : public testing::TestWithParam<RetryCase> {};

TEST_P(RetriedCall, GivesTheCompleteOutput)
{
    Outcome outcome = run_under(fiu(GetParam().rules), three_files());
    EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
    EXPECT_EQ(outcome.result.err, "");
    EXPECT_EQ(digest(outcome.tree), digest(expected_tree(three_files(), 99)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetriedCall,
    testing::Values(
        // Three interruptions in a row, at the index and at each entry's read.
        RetryCase{"pread_eintr_index", std::string(pread_point) + ":1:3:4"},
        RetryCase{"pread_eintr_first", std::string(pread_point) + ":4:3:4"},
        RetryCase{"pread_eintr_middle", std::string(pread_point) + ":5:3:4"},
        RetryCase{"pread_eintr_last", std::string(pread_point) + ":6:3:4"},
        RetryCase{"writev_eintr_first", std::string(writev_point) + ":1:3:4"},
        RetryCase{"writev_eintr_middle", std::string(writev_point) + ":2:3:4"},
        RetryCase{"writev_eintr_last", std::string(writev_point) + ":3:3:4"},
        // Every read shortened by a random amount.
        RetryCase{"pread_short_always", std::string(pread_point) + "/reduce:1:0:0"},
        // Out of descriptors once at d/middle: the directory cache lets the
        // folder's go, and the file is made.
        RetryCase{"create_emfile_middle", std::string(create_point) + ":2:1:" + std::to_string(EMFILE)}),
    retry_case_name);

// Out of descriptors twice at d/middle: the first time the cache lets the
// folder's descriptor go; the second time it holds only d's, which the file
// is being made in, so it must keep it and report the shortage (closing d's
// instead would make the next try fail on a closed descriptor).
TEST(FaultInjection, OutOfDescriptorsWhileOnlyTheParentIsHeldIsReported)
{
    Outcome outcome = run_under(fiu(std::string(create_point) + ":2:2:" + std::to_string(EMFILE)), three_files());
    EXPECT_EQ(outcome.calls[create_point], 3u);
    EXPECT_EQ(outcome.result.status, 255);
    EXPECT_EQ(outcome.result.err, "Could not open d/middle (Too many open files)\n");
    EXPECT_EQ(digest(outcome.tree), digest(expected_tree(three_files(), 2)));
}

// libfiu shortens a pwritev by dropping pieces, so a short write needs a
// pwritev of many pieces: a BMP goes out as its header and its rows in one,
// written at its place in the file. Every retry must go on from where the
// shortened write stopped.
TEST(FaultInjection, ShortWritesOfAnImageAreRetried)
{
    const std::string image = bgra_image(16, 64, 'p');

    // The BMP as it must come out, from the model the fuzz targets use.
    const std::string bmp = oracle::model_bmp(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    ASSERT_EQ(bmp.size(), image.size() + 38);

    const std::vector<TestEntry> entries = {file("pic.raw", image), file("plain", contents('q', 5000))};
    Outcome outcome = run_under(fiu(std::string(pwritev_point) + "/reduce:1:0:0," + pwritev_point + ":0:0:0"), entries);
    EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
    EXPECT_EQ(outcome.result.err, "");
    EXPECT_EQ(digest(outcome.tree), digest((Tree{{"pic.bmp", bmp}, {"plain", entries[1].data}})));
    // The shortening really happened: more pwritev calls than the one image.
    EXPECT_GT(outcome.calls[pwritev_point], 1u);
}

// A real short write: under a file size limit the kernel writes what fits,
// then refuses the rest with EFBIG (SIGXFSZ ignored, as a shell's trap leaves
// it for the programs it starts).
TEST(FaultInjection, WriteCutShortByAFileSizeLimitIsReported)
{
    const std::vector<std::string> prefix = {"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=300000 \"$@\"",
                                             "sh", "/usr/bin/env"};
    Outcome outcome = run_under(prefix, three_files());
    EXPECT_EQ(outcome.result.status, 255);
    EXPECT_EQ(outcome.result.err, "Could not write d/first (File too large)\n");
    EXPECT_EQ(digest(outcome.tree), digest(expected_tree(three_files(), 1)));
}

// mkdirat has no libfiu failure point: strace fails the Nth mkdirat instead.
struct MkdirCase {
    int which;   // 1-based directory entry
    const char* error;
    const char* text;
};

void PrintTo(const MkdirCase& c, std::ostream* out)
{
    *out << "mkdirat " << c.which << " " << c.error;
}

std::string mkdir_case_name(const testing::TestParamInfo<MkdirCase>& test)
{
    return "directory" + std::to_string(test.param.which) + "_" + test.param.error;
}

class FailingMkdir : public testing::TestWithParam<MkdirCase> {};

TEST_P(FailingMkdir, IsReportedAndStopsTheRun)
{
    const MkdirCase& c = GetParam();
    const std::vector<TestEntry> entries = {dir("one"), file("one/a", "1"), dir("two"), file("two/b", "22"),
                                            dir("three"), file("three/c", "333")};
    Outcome outcome =
        run_under(strace("mkdirat:error=" + std::string(c.error) + ":when=" + std::to_string(c.which)), entries);
    const std::string names[] = {"one", "two", "three"};
    const std::string& name = names[c.which - 1];
    EXPECT_EQ(outcome.result.status, 255);
    EXPECT_EQ(outcome.result.err, "Could not create " + name + " (" + c.text + ")\n");
    // The failed call is the one that makes this directory.
    const std::size_t injected = outcome.strace_log.find("(INJECTED)");
    ASSERT_NE(injected, std::string::npos) << outcome.strace_log;
    const std::size_t line = outcome.strace_log.rfind('\n', injected);
    const std::string call = outcome.strace_log.substr(line == std::string::npos ? 0 : line + 1,
                                                       injected - (line == std::string::npos ? 0 : line + 1));
    EXPECT_NE(call.find("mkdirat("), std::string::npos) << call;
    EXPECT_NE(call.find("\"" + name + "\""), std::string::npos) << call;
    EXPECT_EQ(digest(outcome.tree), digest(expected_tree(entries, static_cast<std::size_t>(2 * (c.which - 1)))));
}

INSTANTIATE_TEST_SUITE_P(Table, FailingMkdir,
                         testing::Values(MkdirCase{1, "ENOSPC", "No space left on device"},
                                         MkdirCase{2, "EIO", "Input/output error"},
                                         MkdirCase{3, "EDQUOT", "Disk quota exceeded"},
                                         MkdirCase{3, "EACCES", "Permission denied"}),
                         mkdir_case_name);

// Entries larger than the 1 MiB buffer are copied in the kernel with
// copy_file_range, which libfiu does not wrap either, when their data start
// on a page boundary of the archive (as the large entry's do here, at 4096).
std::vector<TestEntry> large_file()
{
    return {file("small", contents('s', 4080)), file("large", contents('L', 3 * 1024 * 1024 + 17)),
            file("after", "x")};
}

TEST(FaultInjection, FailingKernelCopyIsReported)
{
    Outcome outcome = run_under(strace("copy_file_range:error=ENOSPC:when=1"), large_file());
    EXPECT_NE(outcome.strace_log.find("(INJECTED)"), std::string::npos) << outcome.strace_log;
    EXPECT_EQ(outcome.result.status, 255);
    EXPECT_EQ(outcome.result.err, "Could not write large (No space left on device)\n");
    EXPECT_EQ(digest(outcome.tree), digest(expected_tree(large_file(), 1)));
}

class RetriedKernelCopy : public testing::TestWithParam<const char*> {};

TEST_P(RetriedKernelCopy, GivesTheCompleteOutput)
{
    Outcome outcome = run_under(strace(GetParam()), large_file());
    EXPECT_NE(outcome.strace_log.find("(INJECTED)"), std::string::npos) << outcome.strace_log;
    EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
    EXPECT_EQ(outcome.result.err, "");
    EXPECT_EQ(digest(outcome.tree), digest(expected_tree(large_file(), 99)));
}

INSTANTIATE_TEST_SUITE_P(Table, RetriedKernelCopy,
                         testing::Values(
                             // Interrupted: called again.
                             "copy_file_range:error=EINTR:when=1..3",
                             // Not offered between these files: plain reads and writes instead.
                             "copy_file_range:error=EXDEV", "copy_file_range:error=EOPNOTSUPP",
                             "copy_file_range:error=ENOSYS",
                             // An I/O error: plain reads and writes, which report it if it persists.
                             "copy_file_range:error=EIO"));

TEST(FaultInjection, FailingWriteAfterFallingBackFromKernelCopyIsReported)
{
    // No kernel copy, so the large entry goes through the buffer: its first
    // MiB is the writev after "small"'s; the third of its writes fails.
    Outcome outcome =
        run_under(strace("copy_file_range:error=EXDEV", std::string(writev_point) + ":4:1:28"), large_file());
    EXPECT_NE(outcome.strace_log.find("(INJECTED)"), std::string::npos) << outcome.strace_log;
    EXPECT_EQ(outcome.result.status, 255);
    EXPECT_EQ(outcome.result.err, "Could not write large (No space left on device)\n");
    EXPECT_EQ(digest(outcome.tree), digest(expected_tree(large_file(), 1)));
}

}  // namespace
