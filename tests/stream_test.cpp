// Archives that arrive as a stream (a pipe on standard input, a FIFO),
// through the real binary: the outcome is that of the same bytes read from
// a file, the copy made on the way leaves nothing behind, and a stream that
// cannot be copied, or whose reads fail, is refused before anything is made.
// A regular file is read where it is, whatever its name.

#include "support/extraction.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Small files over a few directories, so that workers share the run, and
// one file larger than a pipe's buffer and the tool's copy buffer.
std::vector<TestEntry> stream_entries()
{
    std::vector<TestEntry> entries;
    std::uint32_t seed = 12345;
    auto bytes = [&seed](std::size_t length) {
        std::string out(length, '\0');
        for (char& c : out) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 24);
        }
        return out;
    };
    const std::vector<std::string> folders = {"d0", "d1", "d2", "d3", "d4", "d5"};
    for (const std::string& folder : folders)
        entries.push_back(dir(folder));
    for (std::size_t i = 0; i < 240; ++i)
        entries.push_back(file(folders[i % folders.size()] + "/f" + std::to_string(i), bytes(1 + i * 53 % 9000)));
    entries.push_back(file("big", bytes(3 * 1024 * 1024 + 4321)));
    return entries;
}

// The tree the whole archive gives.
Tree expected_tree(const std::vector<TestEntry>& entries)
{
    Tree tree;
    for (const TestEntry& entry : entries)
        tree[entry.directory ? entry.name + "/" : entry.name] = entry.directory ? "" : entry.data;
    return tree;
}

// How the archive's bytes reach the tool.
enum class Feed {
    pipe,           // a pipe on standard input, named by arg
    fifo,           // a FIFO in the test's folder, a writer on the other end
    file_on_stdin,  // the archive file itself on standard input, named by arg
    file,           // the archive file, by its name
};

// Writes bytes into fd from a child process, which exits when done or when
// the reading side has gone (SIGPIPE, left at its default). With a path, the
// child opens that FIFO for writing first. Returns the child's pid.
pid_t start_writer(int fd, const char* fifo, const std::string& bytes)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::signal(SIGPIPE, SIG_DFL);
    if (fifo != nullptr)
        fd = ::open(fifo, O_WRONLY);
    if (fd < 0)
        ::_exit(1);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            ::_exit(1);
        done += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
}

void stop_writer(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);   // one still blocked in open or write
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct Fed {
    RunResult result;
    std::string name;   // the archive's name on the command line
    Tree tree;          // the extraction folder afterwards
};

// Writes bytes to in.arc in temp, then runs the tool in the empty folder
// temp/out on them as feed delivers them, with TMPDIR set to spool (which
// need not exist where no copy is made).
Fed run_fed(const TempDir& temp, Feed feed, const std::string& arg, const std::string& bytes,
            const std::string& spool, int unnamed_file_error = 0)
{
    const std::string archive = temp / "in.arc";
    const std::string folder = temp / "out";
    EXPECT_EQ(write_file(archive, bytes), 0);
    EXPECT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ToolOptions options;
    // Wine keeps its server's socket below TMPDIR, and a Windows program
    // takes its temporary folder from Wine's settings instead.
    if (!tool_is_windows_program())
        options.environment = {"TMPDIR=" + spool};
    options.unnamed_file_error = unnamed_file_error;
    Fed fed;
    fed.name = arg;
    pid_t writer = -1;
    int input = -1;
    if (feed == Feed::pipe) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        writer = start_writer(ends[1], nullptr, bytes);
        ::close(ends[1]);
        input = ends[0];
    } else if (feed == Feed::fifo) {
        const std::string fifo = temp / "in.fifo";
        fed.name = "../in.fifo";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        writer = start_writer(-1, fifo.c_str(), bytes);
    } else if (feed == Feed::file_on_stdin) {
        input = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(input, 0);
    } else {
        fed.name = "../in.arc";
    }
    options.stdin_fd = input;
    fed.result = run_tool_with(TARVOK_BINARY, {fed.name}, folder, options);
    if (input >= 0)
        ::close(input);
    stop_writer(writer);
    fed.tree = snapshot_tree(folder);
    return fed;
}

// The names whose presence or contents differ between two trees, a few of
// them; empty when the trees are equal. Keeps a failure's report short.
std::string differences(const Tree& got, const Tree& want)
{
    std::string out;
    int listed = 0;
    auto note = [&out, &listed](const std::string& name, const char* how) {
        if (listed++ < 5)
            out += name + " " + how + "; ";
    };
    for (const auto& [name, contents] : got) {
        const auto other = want.find(name);
        if (other == want.end())
            note(name, "not wanted");
        else if (other->second != contents)
            note(name, "differs");
    }
    for (const auto& item : want) {
        if (got.count(item.first) == 0)
            note(item.first, "missing");
    }
    if (listed > 5)
        out += std::to_string(listed - 5) + " more";
    return out;
}

// text with every from replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

enum class Cut { none, in_the_data, in_the_header, everything };

std::string cut(const std::string& archive, Cut how)
{
    switch (how) {
    case Cut::none:
        return archive;
    case Cut::in_the_data:
        return archive.substr(0, archive.size() / 2);
    case Cut::in_the_header:
        return archive.substr(0, 10);
    case Cut::everything:
        return "";
    }
    return archive;
}

// A tmpfs of 1 MiB mounted on a fresh folder for as long as the object lives;
// path is empty when it could not be mounted (not root, or not allowed).
struct SmallTmpfs {
    std::string path;
    std::string why;

    explicit SmallTmpfs(const std::string& where)
    {
        if (::geteuid() != 0) {
            why = "needs root to mount a tmpfs";
            return;
        }
        if (::mkdir(where.c_str(), 0777) != 0 || ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m") != 0) {
            why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        path = where;
    }
    ~SmallTmpfs()
    {
        if (!path.empty())
            ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
};

TEST(FromStream, GivesWhatTheSameBytesReadFromTheFileGive)
{
    const std::vector<TestEntry> entries = stream_entries();
    const std::string archive = build_archive(entries);
    struct Case {
        const char* what;
        Feed feed;
        std::string arg;
        Cut cut;
        int unnamed_file_error = 0;
    };
    const std::vector<Case> cases = {
        {"a pipe as /dev/stdin", Feed::pipe, "/dev/stdin", Cut::none},
        {"a pipe by its descriptor, as a shell's <(...) names it", Feed::pipe, "/proc/self/fd/0", Cut::none},
        {"a FIFO", Feed::fifo, "", Cut::none},
        {"a pipe, where no unnamed temporary file can be made", Feed::pipe, "/dev/stdin", Cut::none, EOPNOTSUPP},
        {"the file itself as /dev/stdin", Feed::file_on_stdin, "/dev/stdin", Cut::none},
        {"a pipe cut short in the data", Feed::pipe, "/dev/stdin", Cut::in_the_data},
        {"a FIFO cut short in the header", Feed::fifo, "", Cut::in_the_header},
        {"an empty pipe", Feed::pipe, "/dev/stdin", Cut::everything},
    };
    for (const Case& c : cases) {
        // A Windows program has no /dev/stdin; under Wine a FIFO reaches it
        // by name, as a pipe.
        if (tool_is_windows_program() && c.feed != Feed::fifo)
            continue;
        SCOPED_TRACE(c.what);
        const std::string bytes = cut(archive, c.cut);
        TempDir from_file;
        const Fed want = run_fed(from_file, Feed::file, "", bytes, from_file / "spool");
        if (c.cut == Cut::none) {
            ASSERT_EQ(want.result.status, 0) << want.result.err;
            ASSERT_EQ(differences(want.tree, expected_tree(entries)), "");
        } else {
            ASSERT_EQ(want.result.status, 255);
            ASSERT_EQ(want.result.err.rfind("Invalid archive ../in.arc (", 0), 0u) << want.result.err;
        }

        TempDir temp;
        const std::string spool = temp / "spool";
        ASSERT_EQ(::mkdir(spool.c_str(), 0777), 0);
        const Fed got = run_fed(temp, c.feed, c.arg, bytes, spool, c.unnamed_file_error);
        EXPECT_EQ(got.result.status, want.result.status);
        EXPECT_EQ(got.result.err, replaced(want.result.err, want.name, got.name));
        EXPECT_EQ(got.result.out, want.result.out);
        EXPECT_EQ(differences(got.tree, want.tree), "");
        EXPECT_EQ(snapshot_tree(spool), Tree{}) << "the copy left a name behind";
    }
}

TEST(FromStream, AFullTemporaryFolderRefusesAStreamButNotAFile)
{
    const std::vector<TestEntry> entries = stream_entries();
    const std::string archive = build_archive(entries);
    ASSERT_GT(archive.size(), 2u * 1024 * 1024);   // twice what the tmpfs holds
    struct Case {
        const char* what;
        Feed feed;
        std::string arg;
        int unnamed_file_error = 0;
    };
    const std::vector<Case> cases = {
        {"a pipe", Feed::pipe, "/dev/stdin"},
        {"a FIFO", Feed::fifo, ""},
        {"a pipe, the temporary file made by name", Feed::pipe, "/dev/stdin", EOPNOTSUPP},
        // A regular file is never copied, so the full folder does not matter.
        {"the file itself as /dev/stdin", Feed::file_on_stdin, "/dev/stdin"},
        {"the file by its name", Feed::file, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        SmallTmpfs full(temp / "spool");
        if (full.path.empty())
            GTEST_SKIP() << full.why;
        const Fed got = run_fed(temp, c.feed, c.arg, archive, full.path, c.unnamed_file_error);
        EXPECT_EQ(got.result.out, "");
        if (c.feed == Feed::file || c.feed == Feed::file_on_stdin) {
            EXPECT_EQ(got.result.status, 0) << got.result.err;
            EXPECT_EQ(got.result.err, "");
            EXPECT_EQ(differences(got.tree, expected_tree(entries)), "");
        } else {
            EXPECT_EQ(got.result.status, 255);
            EXPECT_EQ(got.result.err, "Could not read " + got.name + " (No space left on device)\n");
            EXPECT_EQ(differences(got.tree, Tree{}), "");
        }
        EXPECT_EQ(snapshot_tree(full.path), Tree{}) << "the copy left a name behind";
    }
}

TEST(FromStream, DevicesAreReadAsStreams)
{
    struct Case {
        std::string device;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Ends at once, as an empty file would.
        {"/dev/null", "Invalid archive /dev/null (file shorter than its 16-byte header)\n"},
        // A tunnel device not yet attached fails every read.
        {"/dev/net/tun", "Could not read /dev/net/tun (File descriptor in bad state)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        if (::access(c.device.c_str(), R_OK) != 0) {
            std::printf("skipped: %s cannot be read here (%s)\n", c.device.c_str(), std::strerror(errno));
            continue;
        }
        TempDir temp;
        ToolOptions options;
        options.environment = {"TMPDIR=" + temp.path};
        const RunResult result = run_tool_with(TARVOK_BINARY, {c.device}, temp.path, options);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(snapshot_tree(temp.path), Tree{});
    }
}

}  // namespace
