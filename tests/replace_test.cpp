// Files replaced while others use them, runs that race, a run killed in a
// large copy, and the archive that names itself: nobody ever finds a file
// torn, whatever the run meets.

#include "support/archive_writer.h"
#include "support/run_tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Tree = std::map<std::string, std::string>;

// Bytes that tell their file, version and position apart.
std::string pattern(char seed, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + static_cast<char>((i * 7 + i / 4096) % 53));
    return bytes;
}

// The first processor this test may use.
std::string first_cpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                return std::to_string(cpu);
    return "0";
}

// Runs the binary in folder on archive, on one processor (no workers) or on
// all this test may use.
RunResult run_on(const std::string& folder, const std::string& archive, bool one_cpu)
{
    if (one_cpu)
        return run_tool(TARVOK_TASKSET, {"-c", first_cpu(), TARVOK_BINARY, archive}, folder);
    return run_tool(TARVOK_BINARY, {archive}, folder);
}

// Names in folder that begin with the run's temporary prefix, at any depth.
std::vector<std::string> temporary_names(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& [name, bytes] : snapshot_tree(folder)) {
        const std::size_t slash = name.rfind('/', name.size() > 1 ? name.size() - 2 : 0);
        const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
        if (last.rfind(".tarvok-", 0) == 0)
            found.push_back(name);
    }
    return found;
}

// How another process holds the file that an entry replaces.
enum class Hold { none, open_for_reading, mapped };

struct InUseCase {
    const char* label;
    std::size_t old_size;
    std::size_t new_size;
    Hold hold;
};

const InUseCase in_use_cases[] = {
    {"small_free", 64 << 10, 20 << 10, Hold::none},
    {"small_open", 64 << 10, 20 << 10, Hold::open_for_reading},
    {"small_mapped", 64 << 10, 20 << 10, Hold::mapped},
    {"large_free", 3 << 20, (2 << 20) + 77, Hold::none},
    {"large_open", 3 << 20, (2 << 20) + 77, Hold::open_for_reading},
    {"large_mapped", 3 << 20, (2 << 20) + 77, Hold::mapped},
};

class FileInUse : public testing::TestWithParam<InUseCase> {};

// Reads the mapping in a child, which a shrunk file would kill with
// SIGBUS; returns the child's status: 0 when the mapping held want.
int mapping_status(const void* map, const std::string& want)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(std::memcmp(map, want.data(), want.size()) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// The file named by the entry is replaced; whoever holds the old one keeps
// its bytes, and the new one takes the old one's permission bits (and, as
// root, its owner and group).
TEST_P(FileInUse, KeepsTheHoldersBytes)
{
    const InUseCase& c = GetParam();
    TempDir temp;
    const std::string folder = temp / "out";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string old_bytes = pattern('a', c.old_size);
    const std::string new_bytes = pattern('n', c.new_size);
    ASSERT_EQ(write_archive(temp / "in.arc", {file("f", new_bytes)}), 0);
    const std::string path = folder + "/f";
    ASSERT_EQ(write_file(path, old_bytes), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    }

    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* map = nullptr;
    if (c.hold == Hold::mapped) {
        map = ::mmap(nullptr, old_bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED);
    }
    if (c.hold != Hold::open_for_reading)
        ::close(fd);   // a mapping holds the file without a descriptor

    const RunResult result = run_tool(TARVOK_BINARY, {"../in.arc"}, folder);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(path), new_bytes);
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(status.st_uid, 1234u);
        EXPECT_EQ(status.st_gid, 5678u);
    }
    EXPECT_EQ(temporary_names(folder), std::vector<std::string>{});

    if (c.hold == Hold::mapped) {
        EXPECT_EQ(mapping_status(map, old_bytes), 0) << "the mapping lost its bytes (negative: killed by that signal)";
        ::munmap(map, old_bytes.size());
    } else if (c.hold == Hold::open_for_reading) {
        std::string held(old_bytes.size() + 1, '\0');
        const ssize_t got = ::pread(fd, held.data(), held.size(), 0);
        ::close(fd);
        ASSERT_GE(got, 0);
        held.resize(static_cast<std::size_t>(got));
        EXPECT_TRUE(held == old_bytes) << "the reader's file now has " << got << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FileInUse, testing::ValuesIn(in_use_cases),
                         [](const testing::TestParamInfo<InUseCase>& test) { return std::string(test.param.label); });

// Two versions of one tree: the same names in a few directories, different
// sizes and bytes, small files and some of several MiB.
struct Versions {
    std::vector<TestEntry> entries[2];
    Tree files[2];   // name -> bytes
};

const Versions& versions()
{
    static const Versions built = [] {
        Versions v;
        for (int version = 0; version < 2; ++version) {
            for (int d = 0; d < 4; ++d) {
                const std::string directory = "d" + std::to_string(d);
                v.entries[version].push_back(dir(directory));
                for (int f = 0; f < 12; ++f) {
                    const std::string name = directory + "/f" + std::to_string(f);
                    const std::size_t n = static_cast<std::size_t>(f);
                    std::size_t size = n % 6 == 5 ? (std::size_t{8} << 20) + 4096 * n : 2000 + 1500 * n;
                    size += version == 0 ? 0 : size / 3 + 11;
                    const std::string bytes = pattern(static_cast<char>('A' + version * 10 + d), size);
                    v.entries[version].push_back(file(name, bytes));
                    v.files[version][name] = bytes;
                }
            }
        }
        return v;
    }();
    return built;
}

// What is wrong with the file now at name, as one of the versions: empty
// when it holds one of them whole.
std::string judge_file(const std::string& folder, const std::string& name)
{
    const std::optional<std::string> got = read_file(folder + "/" + name);
    if (!got)
        return name + " missing";
    for (const Tree& files : versions().files)
        if (*got == files.at(name))
            return "";
    return name + " torn (" + std::to_string(got->size()) + " bytes)";
}

// A reader that opens and reads every file over and over while the tree is
// extracted over itself, version after version, never finds a file
// missing or holding anything but one version whole.
TEST(Reextract, ReaderNeverSeesATornOrMissingFile)
{
    TempDir temp;
    const std::string folder = temp / "out";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(write_archive(temp / "a.arc", versions().entries[0]), 0);
    ASSERT_EQ(write_archive(temp / "b.arc", versions().entries[1]), 0);
    ASSERT_EQ(run_tool(TARVOK_BINARY, {"../a.arc"}, folder).status, 0);

    std::atomic<bool> done{false};
    std::atomic<unsigned long> reads{0};
    std::vector<std::string> faults;
    std::thread reader([&] {
        while (!done.load()) {
            for (const auto& [name, bytes] : versions().files[0]) {
                const std::string fault = judge_file(folder, name);
                if (!fault.empty() && faults.size() < 20)
                    faults.push_back(fault);
                reads.fetch_add(1);
            }
        }
    });
    for (int round = 0; round < 6; ++round) {
        const RunResult result = run_tool(TARVOK_BINARY, {round % 2 == 0 ? "../b.arc" : "../a.arc"}, folder);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    done.store(true);
    reader.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(temporary_names(folder), std::vector<std::string>{});
}

// Four runs of two versions into one folder at once, first an empty one,
// then over what the runs before left: each ends with status 0, and every
// file is one version whole.
TEST(ConcurrentRuns, LeaveEveryFileWhole)
{
    TempDir temp;
    const std::string folder = temp / "out";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(write_archive(temp / "a.arc", versions().entries[0]), 0);
    ASSERT_EQ(write_archive(temp / "b.arc", versions().entries[1]), 0);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RunResult results[4];
        std::vector<std::thread> runs;
        for (int i = 0; i < 4; ++i)
            runs.emplace_back([&, i] { results[i] = run_tool(TARVOK_BINARY, {i % 2 == 0 ? "../a.arc" : "../b.arc"}, folder); });
        for (std::thread& run : runs)
            run.join();
        for (const RunResult& result : results) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
        }
        for (const auto& [name, bytes] : versions().files[0])
            EXPECT_EQ(judge_file(folder, name), "");
        EXPECT_EQ(temporary_names(folder), std::vector<std::string>{});
    }
}

// Whether the process pid has a file open below folder (named or not)
// that holds 1 MiB or more: the copy of the large entry is under way.
bool copying(pid_t pid, const std::string& folder)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(fds.c_str());
    if (listing == nullptr)
        return false;
    bool found = false;
    while (const dirent* item = ::readdir(listing)) {
        char target[4096];
        const ssize_t length = ::readlinkat(::dirfd(listing), item->d_name, target, sizeof target - 1);
        if (length <= 0)
            continue;
        const std::string text(target, static_cast<std::size_t>(length));
        if (text.rfind(folder + "/", 0) == 0 && text.find(".arc") == std::string::npos) {
            struct stat status;
            if (::fstatat(::dirfd(listing), item->d_name, &status, 0) == 0 && S_ISREG(status.st_mode) &&
                status.st_size >= (1 << 20))
                found = true;
        }
    }
    ::closedir(listing);
    return found;
}

struct KillCase {
    const char* label;
    bool existing;   // a file of the entry's name is there before
    bool one_cpu;
};

class KilledRun : public testing::TestWithParam<KillCase> {};

// SIGKILL while a large entry is being copied leaves nothing half written
// under its name: the name is free, or holds the file that was there, and
// no temporary name is left.
TEST_P(KilledRun, LeavesNoPartialLargeFile)
{
    const KillCase& c = GetParam();
    TempDir temp;
    const std::string folder = temp / "out";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    {
        const int fd = ::open((temp / "in.arc").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ArchiveStream stream;
        ASSERT_EQ(stream_open_fd(stream, fd), 0);
        ASSERT_EQ(stream_file(stream, "small", "before"), 0);
        ASSERT_EQ(stream_zero_file(stream, "big", std::uint64_t{1536} << 20), 0);
        ASSERT_EQ(stream_file(stream, "after", "after"), 0);
        ASSERT_EQ(stream_finish(stream), 0);
        ::close(fd);
    }
    const std::string old_bytes = pattern('o', 5000);
    if (c.existing) {
        ASSERT_EQ(write_file(folder + "/big", old_bytes), 0);
    }

    const std::string binary = TARVOK_BINARY;
    const std::string cpu = first_cpu();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0)
            ::_exit(127);
        if (c.one_cpu)
            ::execl(TARVOK_TASKSET, TARVOK_TASKSET, "-c", cpu.c_str(), binary.c_str(), "../in.arc", nullptr);
        else
            ::execl(binary.c_str(), binary.c_str(), "../in.arc", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    bool seen = false;
    int status = 0;
    for (;;) {
        if (copying(pid, folder)) {
            seen = true;
            ::kill(pid, SIGKILL);
        }
        if (::waitpid(pid, &status, seen ? 0 : WNOHANG) == pid)
            break;
        ::usleep(200);
    }
    ASSERT_TRUE(seen) << "the run ended before its large copy was seen";
    ASSERT_TRUE(WIFSIGNALED(status));
    const Tree tree = snapshot_tree(folder);
    if (c.existing) {
        EXPECT_TRUE(tree.count("big") == 1 && tree.at("big") == old_bytes) << "big was touched";
    } else {
        EXPECT_EQ(tree.count("big"), 0u) << "big is there with " << tree.at("big").size() << " bytes";
    }
    EXPECT_EQ(temporary_names(folder), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, KilledRun,
                         testing::Values(KillCase{"new_one_cpu", false, true}, KillCase{"new_all_cpus", false, false},
                                         KillCase{"existing_one_cpu", true, true},
                                         KillCase{"existing_all_cpus", true, false}),
                         [](const testing::TestParamInfo<KillCase>& test) { return std::string(test.param.label); });

struct SelfCase {
    const char* label;
    std::size_t position;   // of the entry named as the archive, among 40 files
};

class ArchiveInTheFolder : public testing::TestWithParam<SelfCase> {};

// The archive sits in the folder, and one of its entries has its name. The
// entry replaces the archive with a new file while the run goes on reading
// the original to the end: the same tree, messages and status with and
// without workers.
TEST_P(ArchiveInTheFolder, IsReadToTheEndAndReplaced)
{
    const SelfCase& c = GetParam();
    std::vector<TestEntry> entries;
    Tree want;
    entries.push_back(dir("d"));
    want["d/"] = "";
    for (std::size_t i = 0; i < 40; ++i) {
        const bool self = i == c.position;
        const std::string name = self ? "data.pak" : "d/f" + std::to_string(i);
        const std::string bytes = pattern(static_cast<char>('a' + i % 20), self ? 3000 : i % 10 == 9 ? (2 << 20) + i : 1000 + 97 * i);
        entries.push_back(file(name, bytes));
        want[name] = bytes;
    }
    for (bool one_cpu : {true, false}) {
        SCOPED_TRACE(one_cpu ? "one processor" : "all processors");
        TempDir temp;
        const std::string folder = temp / "out";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(write_archive(folder + "/data.pak", entries), 0);
        const RunResult result = run_on(folder, "data.pak", one_cpu);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(snapshot_tree(folder), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ArchiveInTheFolder,
                         testing::Values(SelfCase{"first", 0}, SelfCase{"middle", 20}, SelfCase{"last", 39}),
                         [](const testing::TestParamInfo<SelfCase>& test) { return std::string(test.param.label); });

}  // namespace
