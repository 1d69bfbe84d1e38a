// Archives that claim huge sizes, through the real binary: each is refused
// or handled with memory that does not grow with the claim, in bounded time.
// Peak memory is the child's own (wait4's ru_maxrss), compared with the
// tool's peak on a tiny archive, so the sanitizer build's larger baseline
// does not matter. And limits on the process (open files, tasks, memory for
// the workers' buffers), under which the run does less at once but still
// extracts everything.

#include "support/archive_writer.h"
#include "support/run_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <ostream>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <vector>

namespace {

struct Measured {
    int status = -1;
    std::string err;
    long peak_kib = 0;     // peak resident set of the child
    double seconds = 0;
};

// What the tool runs under, beyond the test's own environment.
struct Confinement {
    rlim_t data_limit = 0;    // RLIMIT_DATA in bytes, when not 0
    rlim_t open_files = 0;    // RLIMIT_NOFILE, soft and hard, when not 0
    std::string cgroup;       // a cgroup the tool joins before it starts, when not empty
    std::string fail_alloc;   // fail_alloc.so preloaded with this TARVOK_FAIL_ALLOC, when not empty
    int openat2_error = 0;    // every openat2 fails with this errno (the walk resolves paths), when not 0
};

// Runs tarvok ../in.arc in folder, standard error to a file beside it, and
// only the three standard descriptors open, under confinement.
Measured run_measured(const std::string& folder, const Confinement& confinement = {})
{
    Measured m;
    const std::string err_path = folder + "/../stderr.txt";
    std::vector<std::string> environment;
    std::string sanitizer_options;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) == 0)
            sanitizer_options = *variable + 13;
        else
            environment.emplace_back(*variable);
    }
#ifdef TARVOK_SANITIZED
    // The leak check at exit runs in a task of its own, which a task limit
    // may not allow.
    if (!confinement.cgroup.empty())
        sanitizer_options += sanitizer_options.empty() ? "detect_leaks=0" : ":detect_leaks=0";
#endif
    if (!sanitizer_options.empty())
        environment.push_back("ASAN_OPTIONS=" + sanitizer_options);
    if (!confinement.fail_alloc.empty()) {
        environment.push_back(std::string("LD_PRELOAD=") + TARVOK_FAIL_ALLOC_LIBRARY);
        environment.push_back("TARVOK_FAIL_ALLOC=" + confinement.fail_alloc);
    }
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string procs = confinement.cgroup + "/cgroup.procs";
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int null = ::open("/dev/null", O_RDWR);
        if (err < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(folder.c_str()) != 0)
            ::_exit(127);
        ::close_range(3, ~0u, 0);
        rlimit limit{confinement.data_limit, confinement.data_limit};
        if (confinement.data_limit != 0 && ::setrlimit(RLIMIT_DATA, &limit) != 0)
            ::_exit(127);
        rlimit files{confinement.open_files, confinement.open_files};
        if (confinement.open_files != 0 && ::setrlimit(RLIMIT_NOFILE, &files) != 0)
            ::_exit(127);
        if (confinement.openat2_error != 0 && refuse_openat2(confinement.openat2_error) != 0)
            ::_exit(127);
        if (!confinement.cgroup.empty()) {
            // "0": the process that writes it.
            const int join = ::open(procs.c_str(), O_WRONLY);
            if (join < 0 || ::write(join, "0", 1) != 1 || ::close(join) != 0)
                ::_exit(127);
        }
        char program[] = TARVOK_BINARY;
        char archive[] = "../in.arc";
        char* argv[] = {program, archive, nullptr};
        ::execve(program, argv, envp.data());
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
    Confinement confinement;
    confinement.data_limit = 64u << 20;
    Measured m = run_measured(place.out, confinement);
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

// ---------------------------------------------------------------- process limits

std::string numbered(const char* prefix, int number, int digits)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s%0*d", prefix, digits, number);
    return text;
}

// dirs directories, then files files of up to a few hundred bytes each in
// one of them, listed in a random order (the same every time), so that few
// neighbours share a directory. With large_bytes, a file of that size comes
// first, so that the later entries wait behind it in the run's window.
std::vector<TestEntry> ungrouped(int files, int dirs, std::size_t large_bytes)
{
    std::vector<TestEntry> entries;
    for (int d = 0; d < dirs; ++d)
        entries.push_back(dir(numbered("d", d, 3)));
    if (large_bytes > 0) {
        std::string data(large_bytes, '\0');
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 7 + i / 4093);
        entries.push_back(file("large", std::move(data)));
    }
    std::vector<TestEntry> small;
    for (int f = 0; f < files; ++f)
        small.push_back(file(numbered("d", f % dirs, 3) + numbered("/f", f, 4),
                             std::to_string(f) + std::string(static_cast<std::size_t>(f % 300), static_cast<char>('a' + f % 26))));
    std::shuffle(small.begin(), small.end(), std::mt19937(12345));
    entries.insert(entries.end(), small.begin(), small.end());
    return entries;
}

std::map<std::string, std::string> tree_of(const std::vector<TestEntry>& entries)
{
    std::map<std::string, std::string> tree;
    for (const TestEntry& entry : entries) {
        if (entry.directory)
            tree[entry.name + "/"] = "";
        else
            tree[entry.name] = entry.data;
    }
    return tree;
}

// A cgroup of the pids controller allowing tasks tasks, removed again when
// the object goes; path is empty where none can be made (no controller, not
// root).
struct TaskLimit {
    std::string path;
    explicit TaskLimit(int tasks)
    {
        static int made = 0;
        const std::string candidate =
            "/sys/fs/cgroup/pids/tarvok-limits-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
        if (::mkdir(candidate.c_str(), 0755) != 0)
            return;
        const std::string limit = std::to_string(tasks);
        const int fd = ::open((candidate + "/pids.max").c_str(), O_WRONLY);
        const bool set = fd >= 0 && ::write(fd, limit.data(), limit.size()) == static_cast<ssize_t>(limit.size());
        if (fd >= 0)
            ::close(fd);
        if (set)
            path = candidate;
        else
            ::rmdir(candidate.c_str());
    }
    ~TaskLimit()
    {
        if (!path.empty())
            ::rmdir(path.c_str());
    }
    TaskLimit(const TaskLimit&) = delete;
    TaskLimit& operator=(const TaskLimit&) = delete;
};

enum class Shape {
    ungrouped,     // 6,000 files over 600 directories
    large_first,   // a 48 MiB file, then 3,000 files over 300 directories
};

struct ProcessLimit {
    const char* name;
    Shape shape;
    rlim_t open_files = 0;
    int tasks = 0;                 // a pids cgroup allowing this many, when not 0
    const char* fail_alloc = "";   // TARVOK_FAIL_ALLOC: 262144 bytes is a worker's buffer
};

void PrintTo(const ProcessLimit& c, std::ostream* out)
{
    *out << c.name;
}

class UnderProcessLimit : public testing::TestWithParam<ProcessLimit> {};

TEST_P(UnderProcessLimit, ExtractsEverythingSilently)
{
    const ProcessLimit& c = GetParam();
    Confinement confinement;
    confinement.open_files = c.open_files;
    std::optional<TaskLimit> tasks;
    if (c.tasks != 0) {
        tasks.emplace(c.tasks);
        if (tasks->path.empty())
            GTEST_SKIP() << "no pids cgroup can be made here";
        confinement.cgroup = tasks->path;
    }
    if (*c.fail_alloc != '\0') {
#ifdef TARVOK_SANITIZED
        GTEST_SKIP() << "a sanitizer's allocator comes before the preloaded one";
#endif
        confinement.fail_alloc = c.fail_alloc;
    }
    const std::vector<TestEntry> entries =
        c.shape == Shape::ungrouped ? ungrouped(6000, 600, 0) : ungrouped(3000, 300, 48 << 20);
    Place place;
    ASSERT_EQ(write_archive(place.archive, entries), 0);
    Measured m = run_measured(place.out, confinement);
    report(c.name, m);
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.err, "");
    const std::map<std::string, std::string> want = tree_of(entries);
    const std::map<std::string, std::string> got = snapshot_tree(place.out);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the tree differs from the archive's";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnderProcessLimit,
    testing::Values(ProcessLimit{"open_files_10", Shape::ungrouped, 10},
                    ProcessLimit{"open_files_16", Shape::ungrouped, 16},
                    ProcessLimit{"open_files_32", Shape::ungrouped, 32},
                    ProcessLimit{"open_files_64", Shape::ungrouped, 64},
                    ProcessLimit{"open_files_16_large_first", Shape::large_first, 16},
                    ProcessLimit{"open_files_64_large_first", Shape::large_first, 64},
                    ProcessLimit{"open_files_80_large_first", Shape::large_first, 80},
                    ProcessLimit{"tasks_1", Shape::ungrouped, 0, 1},
                    ProcessLimit{"tasks_3", Shape::ungrouped, 0, 3},
                    ProcessLimit{"tasks_6", Shape::ungrouped, 0, 6},
                    ProcessLimit{"tasks_3_large_first", Shape::large_first, 0, 3},
                    ProcessLimit{"no_worker_buffers", Shape::ungrouped, 0, 0, "262144:0"},
                    ProcessLimit{"two_worker_buffers", Shape::ungrouped, 0, 0, "262144:2"},
                    ProcessLimit{"one_buffer_large_first", Shape::large_first, 0, 0, "262144:1"}),
    [](const testing::TestParamInfo<ProcessLimit>& param_info) { return std::string(param_info.param.name); });

// Out of descriptors at each step of making one directory in turn, with
// the kernel's lookup and with the walk: below some limit the run cannot
// start or open the folder, at one it makes d and then cannot open it, and
// from there on it succeeds. Whatever fails, the reason given is that
// failure's (EMFILE), never that something else has the name; a directory
// made before the failure stays, as everything made before a failure does.
TEST(Limits, OutOfDescriptorsWhileMakingADirectoryGivesThatReason)
{
#ifdef TARVOK_SANITIZED
    // UndefinedBehaviorSanitizer checks an object's dynamic type through a
    // pipe of its own (two descriptors), so at these limits it reports its
    // own failure before the tool runs short.
    GTEST_SKIP() << "the sanitizers' own checks need descriptors at these limits";
#endif
    for (const int openat2_error : {0, ENOSYS}) {
        SCOPED_TRACE(openat2_error == 0 ? "the kernel's lookup" : "the walk");
        bool made_then_failed = false;
        bool succeeded = false;
        for (rlim_t limit = 3; limit <= 16; ++limit) {
            SCOPED_TRACE("open files " + std::to_string(limit));
            Place place;
            ASSERT_EQ(write_archive(place.archive, {dir("d")}), 0);
            Confinement confinement;
            confinement.open_files = limit;
            confinement.openat2_error = openat2_error;
            const Measured m = run_measured(place.out, confinement);
            const std::map<std::string, std::string> tree = snapshot_tree(place.out);
            const bool made = tree == std::map<std::string, std::string>{{"d/", ""}};
            EXPECT_EQ(m.err.find("File exists"), std::string::npos) << m.err;
            if (m.status == 0) {
                EXPECT_EQ(m.err, "");
                EXPECT_TRUE(made);
                succeeded = true;
                continue;
            }
            EXPECT_FALSE(succeeded) << "failed above a limit that was enough: " << m.err;
            if (m.status == 127)   // too few for the dynamic loader
                continue;
            EXPECT_EQ(m.status, 255);
            if (m.err.rfind("Could not create d (", 0) == 0) {
                EXPECT_EQ(m.err, "Could not create d (Too many open files)\n");
                if (made)
                    std::printf("open files %d: d made, then %s", static_cast<int>(limit), m.err.c_str());
                made_then_failed = made_then_failed || made;
            } else {
                EXPECT_EQ(m.err, "Could not open . (Too many open files)\n");
            }
            EXPECT_TRUE(made || tree.empty());
        }
        EXPECT_TRUE(made_then_failed) << "no limit made d and then ran out";
        EXPECT_TRUE(succeeded) << "no limit up to 16 was enough";
    }
}

}  // namespace
