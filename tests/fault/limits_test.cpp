// Archives that claim huge sizes, through the real binary: each is refused
// or handled with memory that does not grow with the claim, in bounded time.
// Peak memory is the child's own (wait4's ru_maxrss), compared with the
// tool's peak on a tiny archive, so the sanitizer build's larger baseline
// does not matter.

#include "support/archive_writer.h"
#include "support/run_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Measured {
    int status = -1;
    std::string err;
    long peak_kib = 0;     // peak resident set of the child
    double seconds = 0;
};

// Runs tarvok ../in.arc in folder, standard error to a file beside it,
// with its data segment limited to data_limit bytes when that is not 0.
Measured run_measured(const std::string& folder, rlim_t data_limit = 0)
{
    Measured m;
    const std::string err_path = folder + "/../stderr.txt";
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int null = ::open("/dev/null", O_RDWR);
        if (err < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(folder.c_str()) != 0)
            ::_exit(127);
        rlimit limit{data_limit, data_limit};
        if (data_limit != 0 && ::setrlimit(RLIMIT_DATA, &limit) != 0)
            ::_exit(127);
        char program[] = TARVOK_BINARY;
        char archive[] = "../in.arc";
        char* argv[] = {program, archive, nullptr};
        ::execv(program, argv);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) {
        ADD_FAILURE() << "cannot run " << TARVOK_BINARY;
        return m;
    }
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    m.peak_kib = usage.ru_maxrss;
    m.err = read_file(err_path).value_or("");
    return m;
}

// A fresh folder with the archive that fill writes to in.arc, and out/.
struct Place {
    TempDir temp;
    std::string out = temp / "out";
    std::string archive = temp / "in.arc";
    Place() { EXPECT_EQ(::mkdir(out.c_str(), 0777), 0); }
};

long baseline_kib()
{
    static long peak = [] {
        Place place;
        EXPECT_EQ(write_archive(place.archive, {file("x", "tiny")}), 0);
        Measured m = run_measured(place.out);
        EXPECT_EQ(m.status, 0) << m.err;
        return m.peak_kib;
    }();
    return peak;
}

// Memory the tool may use beyond its baseline whatever an archive claims:
// the 1 MiB copy buffer, the path buffers and allocator slack.
constexpr long slack_kib = 8 * 1024;

struct ClaimCase {
    const char* name;
    ArchiveKnobs knobs;
    std::vector<TestEntry> entries;
    const char* reason;
};

void PrintTo(const ClaimCase& c, std::ostream* out)
{
    *out << c.name;
}

void report(const char* what, const Measured& m)
{
    std::printf("%s: status %d, %.3f s, peak %ld KiB (baseline %ld KiB)\n", what, m.status, m.seconds, m.peak_kib,
                baseline_kib());
}

class HugeClaim : public testing::TestWithParam<ClaimCase> {};

TEST_P(HugeClaim, IsRefusedWithoutAllocatingIt)
{
    const ClaimCase& c = GetParam();
    Place place;
    ASSERT_EQ(write_archive(place.archive, c.entries, c.knobs), 0);
    Measured m = run_measured(place.out);
    report(c.name, m);
    EXPECT_EQ(m.status, 255);
    EXPECT_EQ(m.err, std::string("Invalid archive ../in.arc (") + c.reason + ")\n");
    EXPECT_TRUE(snapshot_tree(place.out).empty());
    EXPECT_LT(m.peak_kib, baseline_kib() + slack_kib) << "baseline " << baseline_kib() << " KiB";
    EXPECT_LT(m.seconds, 5.0);
}

ArchiveKnobs with_count(std::uint32_t count)
{
    ArchiveKnobs knobs;
    knobs.count = count;
    return knobs;
}

ArchiveKnobs with_index_size(std::uint32_t size)
{
    ArchiveKnobs knobs;
    knobs.index_size = size;
    return knobs;
}

ArchiveKnobs with_stored_size(std::uint32_t size)
{
    ArchiveKnobs knobs;
    knobs.stored_size = StoredSizeOverride{0, size};
    return knobs;
}

std::string case_name(const testing::TestParamInfo<ClaimCase>& test)
{
    return test.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HugeClaim,
    testing::Values(
        ClaimCase{"count_of_four_billion", with_count(0xffffffffu), {file("a", "1")},
                  "entry count too large for the index"},
        ClaimCase{"count_of_a_million", with_count(1000000), {file("a", "1")}, "entry count too large for the index"},
        ClaimCase{"index_of_600_MiB", with_index_size(600u << 20), {file("a", "1")}, "index runs past end of file"},
        ClaimCase{"index_of_4_GiB", with_index_size(0xffffffffu), {file("a", "1")}, "index runs past end of file"},
        ClaimCase{"entry_of_4_GiB_less_1", with_stored_size(0xffffffffu), {file("a", "1")},
                  "entry 1 data overlap the index"}),
    case_name);

// The index is read whole, so its memory is bounded by the file: a file that
// really holds a 256 MiB index (zeros in a sparse file: count 0) is read and
// accepted, with memory of about the index's size and no more.
TEST(Limits, IndexOfHundredsOfMiBInTheFileIsReadOnce)
{
    Place place;
    constexpr std::uint32_t index_size = 256u << 20;
    ArchiveKnobs knobs;
    knobs.index_size = index_size;
    knobs.count = 0;
    ASSERT_EQ(write_archive(place.archive, {}, knobs), 0);
    ASSERT_EQ(::truncate(place.archive.c_str(), 16 + index_size), 0);  // the rest of the index: a hole
    Measured m = run_measured(place.out);
    report("256 MiB index", m);
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.err, "");
    EXPECT_TRUE(snapshot_tree(place.out).empty());
    // A quarter more for a sanitizer's shadow memory and red zones; two copies
    // of the index would still fail.
    EXPECT_LT(m.peak_kib, baseline_kib() + slack_kib + index_size / 1024 * 5 / 4);
    EXPECT_LT(m.seconds, 20.0);
}

// When the index does not fit in the memory the process may have, the run
// says so in one line and creates nothing.
TEST(Limits, IndexThatDoesNotFitInMemoryIsReported)
{
#ifdef TARVOK_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a data limit";
#endif
    Place place;
    constexpr std::uint32_t index_size = 256u << 20;
    ArchiveKnobs knobs;
    knobs.index_size = index_size;
    knobs.count = 0;
    ASSERT_EQ(write_archive(place.archive, {dir("never")}, knobs), 0);
    ASSERT_EQ(::truncate(place.archive.c_str(), 16 + index_size), 0);
    Measured m = run_measured(place.out, 64u << 20);
    EXPECT_EQ(m.status, 255);
    EXPECT_EQ(m.err, "Out of memory\n");
    EXPECT_TRUE(snapshot_tree(place.out).empty());
}

// Names as long as the 16-bit length allows are skipped, reported once each,
// and the entries after them are still extracted.
TEST(Limits, NamesOf65535BytesAreSkipped)
{
    Place place;
    const std::string long_dir(65535, 'd');
    const std::string long_file = std::string(65534, 'f') + "x";
    ASSERT_EQ(write_archive(place.archive,
                            {dir(long_dir), file(long_file, "data"), dir("ok"), file("ok/after", "still here")}),
              0);
    Measured m = run_measured(place.out);
    report("65535-byte names", m);
    EXPECT_EQ(m.status, 255);
    EXPECT_EQ(m.err, "Skipping " + long_dir + " (name too long)\nSkipping " + long_file + " (name too long)\n");
    EXPECT_EQ(snapshot_tree(place.out), (std::map<std::string, std::string>{{"ok/", ""}, {"ok/after", "still here"}}));
    EXPECT_LT(m.peak_kib, baseline_kib() + slack_kib);
    EXPECT_LT(m.seconds, 5.0);
}

// The largest entry the format can hold (its data end where the index
// begins, at the largest offset a u32 can give): 4 GiB - 17 bytes, a hole in
// a sparse archive, really extracted in bounded memory, then deleted.
TEST(LimitsHeavy, LargestEntryIsExtractedInBoundedMemory)
{
    constexpr std::uint64_t size = 0xffffffffu - 16;
    Place place;
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(place.out.c_str(), &disk), 0);
    if (static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < (size + (1ull << 30)))
        GTEST_SKIP() << "needs 5 GiB free beside " << place.out;
    int fd = ::open(place.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ArchiveStream stream;
    ASSERT_EQ(stream_open_fd(stream, fd), 0);
    ASSERT_EQ(stream_zero_file(stream, "huge", size), 0);
    ASSERT_EQ(stream_finish(stream), 0);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(stream.index_offset, 0xffffffffu);

    Measured m = run_measured(place.out);
    struct stat info {};
    const std::string output = place.out + "/huge";
    const bool written = ::stat(output.c_str(), &info) == 0;
    // Check a few bytes at both ends before the 4 GiB go.
    std::string ends;
    if (written) {
        int in = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[16];
        ssize_t head = ::pread(in, buffer, sizeof buffer, 0);
        ssize_t tail = ::pread(in, buffer, sizeof buffer, static_cast<off_t>(size - sizeof buffer));
        ends = std::to_string(head) + "/" + std::to_string(tail);
        for (char c : buffer)
            if (c != '\0')
                ends += "!";
        ::close(in);
        ::unlink(output.c_str());
    }
    ::unlink(place.archive.c_str());
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.err, "");
    ASSERT_TRUE(written);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), size);
    EXPECT_EQ(ends, "16/16");
    EXPECT_LT(m.peak_kib, baseline_kib() + slack_kib);
    report("4 GiB - 17 byte entry", m);
}

}  // namespace
