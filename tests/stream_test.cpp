// Archives that arrive as a stream (a pipe on standard input, a FIFO),
// through the real binary: the outcome is that of the same bytes read from
// a file, the copy made on the way leaves nothing behind, and a stream that
// cannot be copied, or whose reads fail, is refused before anything is made.
// A regular file is read where it is, whatever its name. A stream is read
// no further than the archive's headers say it reaches, which the tests
// count byte for byte (what a writer put into the pipe less what was left
// in it, or what strace saw the tool read of a device).

#include "support/extraction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// A tmpfs of size (1m by default) mounted on a fresh folder for as long as
// the object lives; path is empty when it could not be mounted (not root,
// or not allowed).
struct SmallTmpfs {
    std::string path;
    std::string why;

    explicit SmallTmpfs(const std::string& where, const std::string& size = "1m")
    {
        if (::geteuid() != 0) {
            why = "needs root to mount a tmpfs";
            return;
        }
        const std::string options = "size=" + size;
        if (::mkdir(where.c_str(), 0777) != 0 || ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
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

// ---------------------------------------------------------------- how far a stream is read

constexpr std::uint64_t mib = 1 << 20;

// The temporary folder of the tests below: a 64 MiB tmpfs, smaller than
// what a stream that is read too far would put there.
constexpr const char* spool_size = "64m";

// What a counted feed gave the tool, and how much of it the tool read.
struct Counted {
    RunResult result;
    Tree tree;
    std::uint64_t written = 0;   // bytes the writer put into the pipe
    std::uint64_t read = 0;      // bytes the tool took out of it
    double seconds = 0;
};

// Shared between the test and its writer.
struct WriterCount {
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> drained{0};
    std::atomic<bool> stop{false};
};

// The byte at position of a stream of head followed by tail bytes: zeros,
// or junk that no archive header would make sense of either.
char stream_byte(const std::string& head, bool junk, std::uint64_t position)
{
    if (position < head.size())
        return head[position];
    return junk ? static_cast<char>((position * 2654435761u) >> 13) : '\0';
}

// The writer of a counted feed, in a child process: writes total bytes of
// the stream to writing in pieces of PIPE_BUF bytes, each of which a pipe
// takes whole or not at all, without blocking (so that it can stop at any
// time), counting what it wrote; closes writing when the stream is all
// written or when told to stop, then drains what is left in the pipe
// through reading, its own reading end, and counts that.
[[noreturn]] void write_counted(int writing, int reading, const std::string& head, std::uint64_t total, bool junk,
                                WriterCount& count)
{
    if (::fcntl(writing, F_SETFL, O_NONBLOCK) != 0)
        ::_exit(1);
    char piece[PIPE_BUF];
    for (std::uint64_t done = 0; done < total && !count.stop.load();) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(PIPE_BUF, total - done));
        for (std::size_t i = 0; i < length; ++i)
            piece[i] = stream_byte(head, junk, done + i);
        const ssize_t wrote = ::write(writing, piece, length);
        if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd room{writing, POLLOUT, 0};
            ::poll(&room, 1, 10);
            continue;
        }
        if (wrote != static_cast<ssize_t>(length))
            ::_exit(1);
        done += length;
        count.written.store(done);
    }
    ::close(writing);   // the end of the stream, where it has one
    while (!count.stop.load())
        ::usleep(1000);
    std::uint64_t drained = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(reading, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ::_exit(1);
        if (got == 0)
            break;
        drained += static_cast<std::uint64_t>(got);
    }
    count.drained.store(drained);
    ::_exit(0);
}

// Runs the tool in temp/out on a stream of head and then tail bytes, fed as
// feed says (a pipe on standard input, or a FIFO), with TMPDIR set to spool
// (when not empty). The writer (write_counted) holds a reading end of its
// own, so it never sees the pipe close: once the tool has ended, it is told
// to stop and drains what is still in the pipe. The tool read the rest.
Counted run_counted(const TempDir& temp, Feed feed, const std::string& head, std::uint64_t tail, bool junk,
                    const std::string& spool)
{
    Counted counted;
    const std::string folder = temp / "out";
    EXPECT_EQ(::mkdir(folder.c_str(), 0777), 0);
    void* shared = ::mmap(nullptr, sizeof(WriterCount), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << std::strerror(errno);
        return counted;
    }
    WriterCount* count = new (shared) WriterCount;
    int ends[2] = {-1, -1};
    const std::string fifo = temp / "in.fifo";
    ToolOptions options;
    std::string name = "/dev/stdin";
    if (feed == Feed::pipe) {
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        options.stdin_fd = ends[0];
    } else {
        name = "../in.fifo";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    const pid_t writer = ::fork();
    if (writer == 0) {
        if (feed == Feed::fifo) {
            // Opening to write waits for the tool to open it to read; the
            // writer's own reading end then keeps what it writes there.
            ends[1] = ::open(fifo.c_str(), O_WRONLY);
            ends[0] = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            if (ends[0] < 0 || ends[1] < 0 || ::fcntl(ends[0], F_SETFL, 0) != 0)
                ::_exit(1);
        }
        write_counted(ends[1], ends[0], head, head.size() + tail, junk, *count);
    }
    if (ends[1] >= 0)
        ::close(ends[1]);
    if (!spool.empty() && !tool_is_windows_program())
        options.environment = {"TMPDIR=" + spool};
    options.time_limit_seconds = 60;
    const auto start = std::chrono::steady_clock::now();
    counted.result = run_tool_with(TARVOK_BINARY, {name}, folder, options);
    counted.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ends[0] >= 0)
        ::close(ends[0]);
    count->stop.store(true);
    int status = 0;
    for (int waited = 0; ::waitpid(writer, &status, WNOHANG) == 0; ++waited) {
        if (waited == 20000) {   // 20 s: a writer still waiting to open the FIFO
            ::kill(writer, SIGKILL);
            ::waitpid(writer, &status, 0);
            break;
        }
        ::usleep(1000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
    counted.written = count->written.load();
    counted.read = counted.written - count->drained.load();
    ::munmap(shared, sizeof(WriterCount));
    counted.tree = snapshot_tree(folder);
    return counted;
}

// The first bytes of an archive of no entries whose index header, at offset
// 1000, claims index_size and count: the two headers and what lies between,
// cut to length bytes.
std::string claiming(std::uint32_t index_size, std::uint32_t count, std::uint64_t length = 1032)
{
    ArchiveKnobs knobs;
    knobs.gap_before_index = std::string(1000 - 16, '\0');
    knobs.index_size = index_size;
    knobs.count = count;
    knobs.truncate_to = length;
    return build_archive({}, knobs);
}

// A stream that goes on past the archive, or that breaks a rule in its
// headers, is read no further than the end of the index the headers claim
// (or the header that breaks the rule), whether it comes through a pipe or
// a FIFO, and gives what the same bytes give from a file; where the claim
// does not fit in the temporary folder, it is refused before it is copied.
TEST(FromStream, IsReadNoFurtherThanTheArchiveReaches)
{
    const std::vector<TestEntry> entries = stream_entries();
    const std::string archive = build_archive(entries);
    ArchiveKnobs far;
    far.index_offset = 0x80000000u;
    far.truncate_to = 16;
    const std::string far_offset = build_archive({}, far);
    struct Case {
        const char* what;
        std::string head;
        std::uint64_t tail;   // bytes after head
        bool junk;            // the tail is junk, not zeros
        std::uint64_t read;   // what the tool reads of the stream
        // The message when the outcome depends on the temporary folder's
        // size; otherwise the outcome is that of the same bytes in a file
        // (of head alone, when the tail is junk behind a whole archive).
        std::string spool_full_error = "";
    };
    const std::string full = "Could not read ARCHIVE (No space left on device)\n";
    const std::vector<Case> cases = {
        {"20 GiB of zeros", "", 20ull << 30, false, 16},
        {"a whole archive, then 100 MiB of junk", archive, 100 * mib, true, archive.size()},
        {"an archive of no entries, then zeros", claiming(32, 0), mib, false, 1032},
        {"an index size below its header", claiming(31, 0), mib, false, 1032},
        // Where the index lies is judged before the records fitting in it,
        // so a stream is taken to the end of the index its header claims.
        {"a count too large for an index longer than what follows", claiming(2 * mib, 0x08000000), mib, false,
         1032 + mib},
        {"a count too large for an index larger than the temporary folder", claiming(100 * mib, 0x08000000), mib,
         false, 1032, full},
        {"a stream that ends inside the index header", claiming(64, 0, 1020), 0, false, 1020},
        {"a stream that ends inside the index", claiming(100, 0), 0, false, 1032},
        {"an index larger than the temporary folder", claiming(100 * mib, 0), 200 * mib, false, 1032, full},
        {"an index offset of 2 GiB", far_offset, 3ull << 30, false, 16, full},
    };
    for (const Feed feed : {Feed::pipe, Feed::fifo}) {
        // A Windows program has no /dev/stdin, nor TMPDIR for its copy.
        if (tool_is_windows_program() && feed == Feed::pipe)
            continue;
        for (const Case& c : cases) {
            if (tool_is_windows_program() && !c.spool_full_error.empty())
                continue;
            SCOPED_TRACE(std::string(c.what) + (feed == Feed::pipe ? ", through a pipe" : ", through a FIFO"));
            TempDir temp;
            std::optional<SmallTmpfs> spool;
            if (!tool_is_windows_program()) {
                spool.emplace(temp / "spool", spool_size);
                if (spool->path.empty())
                    GTEST_SKIP() << "needs a " << spool_size << " temporary folder: " << spool->why;
            }
            const Counted got = run_counted(temp, feed, c.head, c.tail, c.junk, spool ? spool->path : "");
            std::printf("%s, %s: read %llu of %llu bytes written, %.3f s\n", c.what,
                        feed == Feed::pipe ? "pipe" : "FIFO", static_cast<unsigned long long>(got.read),
                        static_cast<unsigned long long>(got.written), got.seconds);
            const std::string name = feed == Feed::pipe ? "/dev/stdin" : "../in.fifo";
            EXPECT_EQ(got.read, c.read);
            EXPECT_EQ(got.result.out, "");
            if (!c.spool_full_error.empty()) {
                EXPECT_EQ(got.result.status, 255);
                EXPECT_EQ(got.result.err, replaced(c.spool_full_error, "ARCHIVE", name));
                EXPECT_EQ(got.tree, Tree{});
            } else {
                // The same bytes in a file: head, then the zeros as a hole.
                TempDir from_file;
                const std::string in = from_file / "in.arc";
                const std::string out = from_file / "out";
                ASSERT_EQ(write_file(in, c.head), 0);
                if (!c.junk) {
                    ASSERT_EQ(::truncate(in.c_str(), static_cast<off_t>(c.head.size() + c.tail)), 0);
                }
                ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
                const RunResult want = run_tool(TARVOK_BINARY, {"../in.arc"}, out);
                EXPECT_EQ(got.result.status, want.status);
                EXPECT_EQ(got.result.err, replaced(want.err, "../in.arc", name));
                EXPECT_EQ(differences(got.tree, snapshot_tree(out)), "");
            }
            if (spool) {
                EXPECT_EQ(snapshot_tree(spool->path), Tree{}) << "the copy left a name behind";
            }
        }
    }
}

// What one device gave the tool under strace: the bytes read from it.
struct Traced {
    RunResult result;
    std::uint64_t read = 0;
    std::string first;   // the bytes of the first read, as far as strace shows them (16)
};

// Decodes a string as strace -x prints it, from just after its opening
// quote; at is left after the closing one.
std::string strace_string(const std::string& line, std::size_t& at)
{
    std::string bytes;
    while (at < line.size() && line[at] != '"') {
        char c = line[at++];
        if (c == '\\' && at < line.size()) {
            const char e = line[at++];
            if (e == 'x' && at + 2 <= line.size()) {
                c = static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16));
                at += 2;
            } else {
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'v' ? '\v' : e == 'f' ? '\f' : e;
            }
        }
        bytes += c;
    }
    ++at;
    return bytes;
}

// Runs the tool on device in temp/out under strace (main thread only, where
// the stream is copied), and adds up what its reads of the device returned.
Traced run_traced(const TempDir& temp, const std::string& device, const std::string& spool)
{
    Traced traced;
    const std::string folder = temp / "out";
    const std::string log = temp / "strace.log";
    EXPECT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ToolOptions options;
    // A sanitizer's leak check cannot run under ptrace.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string sanitizer_options = sanitizer != nullptr && *sanitizer != '\0' ? sanitizer + std::string(":") : "";
    options.environment = {"TMPDIR=" + spool, "ASAN_OPTIONS=" + sanitizer_options + "detect_leaks=0"};
    options.time_limit_seconds = 60;
    traced.result = run_tool_with(TARVOK_STRACE, {"-qq", "-x", "-s", "16", "-e", "trace=openat,read,close", "-o", log,
                                                  TARVOK_BINARY, device},
                                  folder, options);
    std::istringstream lines(read_file(log).value_or(""));
    const std::string opened = "openat(AT_FDCWD, \"" + device + "\", ";
    std::string fd;   // the device's descriptor, while open
    for (std::string line; std::getline(lines, line);) {
        if (fd.empty()) {
            const std::size_t result = line.rfind(" = ");
            if (line.rfind(opened, 0) == 0 && result != std::string::npos && line[result + 3] != '-')
                fd = line.substr(result + 3);
            continue;
        }
        if (line.rfind("close(" + fd + ")", 0) == 0) {
            fd.clear();
            continue;
        }
        const std::string call = "read(" + fd + ", \"";
        if (line.rfind(call, 0) != 0)
            continue;
        std::size_t at = call.size();
        const std::string shown = strace_string(line, at);
        if (traced.read == 0)
            traced.first = shown;
        const std::size_t result = line.rfind(" = ");
        if (result != std::string::npos && line[result + 3] != '-')
            traced.read += std::stoull(line.substr(result + 3));
    }
    return traced;
}

// Devices that never end: /dev/zero's header breaks a rule and is refused
// once its 16 bytes are in; /dev/urandom's header claims an index that the
// 64 MiB temporary folder almost never holds, and is refused before more
// is copied, or else read no further than what its headers claim, which
// is never more than the folder holds.
TEST(FromStream, DevicesThatNeverEndAreReadOnlyAsFarAsTheirHeadersClaim)
{
    if (std::string(TARVOK_STRACE).empty())
        GTEST_SKIP() << "needs strace (the Debian package strace) to count what the tool reads";
    TempDir base;
    SmallTmpfs spool(base / "spool", spool_size);
    if (spool.path.empty())
        GTEST_SKIP() << "needs a " << spool_size << " temporary folder: " << spool.why;
    struct statvfs room {};
    ASSERT_EQ(::statvfs(spool.path.c_str(), &room), 0);
    const std::uint64_t spool_bytes = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;

    {
        TempDir temp;
        ToolOptions options;
        options.environment = {"TMPDIR=" + spool.path};
        options.time_limit_seconds = 60;
        ASSERT_EQ(::mkdir((temp / "out").c_str(), 0777), 0);
        const auto start = std::chrono::steady_clock::now();
        const RunResult plain = run_tool_with(TARVOK_BINARY, {"/dev/zero"}, temp / "out", options);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("/dev/zero: %.3f s\n", seconds);
        EXPECT_EQ(plain.status, 255);
        EXPECT_EQ(plain.err, "Invalid archive /dev/zero (index offset points into the archive header)\n");
        EXPECT_LT(seconds, 30.0);   // a guard against a hang, not a measurement

        TempDir traced_temp;
        const Traced traced = run_traced(traced_temp, "/dev/zero", spool.path);
        EXPECT_EQ(traced.result.err, plain.err);
        EXPECT_EQ(traced.read, 16u);
    }
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("/dev/urandom, run " + std::to_string(run + 1));
        TempDir temp;
        const Traced traced = run_traced(temp, "/dev/urandom", spool.path);
        ASSERT_GE(traced.first.size(), 16u) << traced.result.err;
        std::uint64_t offset = 0;
        for (std::size_t i = 4; i > 0; --i)
            offset = offset << 8 | static_cast<unsigned char>(traced.first[7 + i]);
        std::printf("/dev/urandom: index offset %llu, read %llu bytes: %s",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(traced.read),
                    traced.result.err.c_str());
        EXPECT_EQ(traced.result.status, 255);
        EXPECT_EQ(snapshot_tree(temp / "out"), Tree{});
        if (offset < 16) {
            EXPECT_EQ(traced.read, 16u);
            EXPECT_EQ(traced.result.err, "Invalid archive /dev/urandom (index offset points into the archive header)\n");
        } else if (offset + 32 - 16 > spool_bytes) {
            EXPECT_EQ(traced.read, 16u);
            EXPECT_EQ(traced.result.err, "Could not read /dev/urandom (No space left on device)\n");
        } else if (traced.read == 16) {
            // Within a page or so of the folder's size, what the copy's
            // first bytes take there tips it.
            EXPECT_GT(offset + 16, spool_bytes - mib);
            EXPECT_EQ(traced.result.err, "Could not read /dev/urandom (No space left on device)\n");
        } else {
            // The index header fits: it is read, and what it claims only
            // where that fits too.
            EXPECT_GE(traced.read, offset + 32);
            EXPECT_LE(traced.read, spool_bytes);
        }
        EXPECT_EQ(snapshot_tree(spool.path), Tree{});
    }
}

}  // namespace
