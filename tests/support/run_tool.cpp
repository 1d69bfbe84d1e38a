/*
 * Runs a program in a child process for the tests, captures what it prints, and offers helpers for
 * the folders it works in. The public run functions fill in a ToolOptions and meet in one
 * function, which may repeat a run. Each run prepares arguments, environment and pipes, forks,
 * lets the child apply the requested limits and filters before execve, and meanwhile collects both
 * outputs in the parent until they close or time runs out. Failures to start come back as status
 * 127 with a "run_tool:" message in the captured error output, not as a separate error. The
 * remaining functions create, snapshot, read and remove directory trees.
 */
#include "support/run_tool.h"

#include "support/directory_list.h"

#include "launcher_words.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

// The launcher's words (TARVOK_TEST_LAUNCHER in the build); none when the
// binary runs directly.
std::vector<std::string> launcher_words()
{
    std::vector<std::string> words;
    for (const char* const* word = tarvok_launcher_words; *word != nullptr; ++word)
        words.emplace_back(*word);
    return words;
}

// text with every CR LF turned into LF.
std::string without_carriage_returns(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the CR directly before an LF goes. A lone CR stays, so "a\r\r\nb\r" becomes
        // "a\r\nb\r".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out.push_back(text[i]);
    }
    return out;
}

#if defined(__x86_64__)
// The filters compare this with the architecture of each call, because system call numbers mean
// different calls on different architectures.
constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_AARCH64;
#else
#error "refuse_openat2 needs this machine's audit architecture"
#endif

// Writes text to fd from a forked child, where only async-signal-safe calls are allowed.
void child_message(int fd, const char* text)
{
    ssize_t ignored = ::write(fd, text, std::strlen(text));
    (void)ignored;
}

// Does not return. It ends with _exit rather than exit, so that output buffered by the test
// process before the fork is not flushed a second time and its exit handlers do not run in the
// child.
void child_fail(const char* what, int error)
{
    child_message(STDERR_FILENO, "run_tool: ");
    child_message(STDERR_FILENO, what);
    child_message(STDERR_FILENO, ": ");
    child_message(STDERR_FILENO, std::strerror(error));
    child_message(STDERR_FILENO, "\n");
    ::_exit(127);
}

// Installs a seccomp filter on the calling thread, after setting
// no_new_privs so that no privilege is needed. Only system calls.
int install_filter(sock_filter* code, std::size_t count)
{
    // The kernel copies the program during the prctl call, so an array local to the caller is
    // enough. An installed filter cannot be removed and stays in force across execve.
    sock_fprog program{static_cast<unsigned short>(count), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

void close_pipe(int fds[2])
{
    // Ends that are -1 are skipped, so this also works when a pipe was never created.
    for (int k = 0; k < 2; ++k) {
        if (fds[k] >= 0)
            ::close(fds[k]);
        fds[k] = -1;
    }
}

// Walks one directory, with prefix as its path below root, empty for root itself. Keys tell the
// kinds apart: a folder "a" gives "a/", a file in it "a/b", a symbolic link "l" gives "l@" with
// its target as value, and other kinds end in "?". A directory that cannot be listed adds nothing
// below its own key.
void snapshot_into(const std::string& root, const std::string& prefix, std::map<std::string, std::string>& tree)
{
    std::string here = prefix.empty() ? root : root + "/" + prefix;
    std::vector<std::string> names;
    if (list_directory(here, names) != 0)
        return;

    for (const std::string& name : names) {
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        std::string full = root + "/" + relative;
        struct stat info {};
        // lstat describes a link itself, so links are recorded and never followed, and a link to a
        // parent folder cannot cause endless recursion.
        if (::lstat(full.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            // Entered before descending, so an empty folder shows in the snapshot too.
            tree[relative + "/"] = "";
            snapshot_into(root, relative, tree);
        } else if (S_ISREG(info.st_mode)) {
            tree[relative] = read_file(full).value_or("<unreadable>");
        } else if (S_ISLNK(info.st_mode)) {
            // readlink adds no terminating zero and returns the length, to which the string is
            // then cut. If it fails, the target is recorded as empty.
            std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
            ssize_t length = ::readlink(full.c_str(), target.data(), target.size());
            target.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
            tree[relative + "@"] = target;
        } else {
            tree[relative + "?"] = "";
        }
    }
}

RunResult run_program_once(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                           const ToolOptions& options)
{
    const std::optional<std::uint64_t>& file_size_limit = options.file_size_limit;
    RunResult result;

    // Everything the child needs is prepared before fork: after it the child
    // may only make async-signal-safe calls.
    std::vector<std::string> strings = launcher_words();
    const bool launched = !strings.empty();
    // With a launcher, the words passed are the launcher's own followed by the binary, so the
    // program's argv[0] is not set here. Such a request is refused instead of being silently
    // ignored.
    if (launched && (options.argv0 || options.no_argv)) {
        result.status = 127;
        result.err = "run_tool: argv[0] cannot be chosen for a program started through " + strings.front() + "\n";
        result.err_raw = result.err;
        return result;
    }
    if (launched)
        strings.push_back(binary);
    // Without a launcher, no_argv leaves strings empty, so the argument vector is just the closing
    // null pointer.
    if (!options.no_argv) {
        if (!launched)
            strings.push_back(options.argv0.value_or(binary));
        strings.insert(strings.end(), args.begin(), args.end());
    }
    const std::string program = launched ? strings.front() : binary;
    std::vector<char*> argv;
    // The pointers lead into strings, so they are taken only once it is complete; a later
    // push_back could move the texts.
    for (std::string& text : strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    // A copy, because execve wants pointers to non-const text. It has to live until the fork.
    std::vector<std::string> overrides = options.environment;
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        // The name must be followed directly by '=': an override "PATHEXT=x" replaces an inherited
        // PATHEXT but leaves PATH alone, as its fifth character is 'E'.
        for (const std::string& item : overrides)
            replaced = replaced || (item.size() > name.size() && item.compare(0, name.size(), name) == 0 &&
                                    item[name.size()] == '=');
        if (!replaced)
            envp.push_back(*entry);
    }
    for (std::string& item : overrides)
        envp.push_back(item.data());
    envp.push_back(nullptr);

    // The first options.cpus of this process's processors.
    cpu_set_t processors;
    CPU_ZERO(&processors);
    if (options.cpus != 0) {
        cpu_set_t usable;
        if (::sched_getaffinity(0, sizeof usable, &usable) != 0) {
            result.status = 127;
            result.err = std::string("run_tool: sched_getaffinity: ") + std::strerror(errno) + "\n";
            result.err_raw = result.err;
            return result;
        }
        // Chosen from the processors this process may use, not simply from number 0 up. If those
        // are 2, 5 and 7 and two are wanted, 2 and 5 are taken. If fewer are usable than wanted,
        // all of them are taken.
        for (unsigned cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < options.cpus; ++cpu) {
            if (CPU_ISSET(cpu, &usable)) {
                CPU_SET(cpu, &processors);
                ++taken;
            }
        }
    }

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Close-on-exec applies to these descriptors but not to the copies dup2 makes, so the program
    // gets the pipes only as its standard streams.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.status = 127;
        // The message is made before the pipes are closed, as closing may change errno.
        result.err = std::string("run_tool: pipe: ") + std::strerror(errno) + "\n";
        result.err_raw = result.err;
        close_pipe(out_pipe);
        close_pipe(err_pipe);
        return result;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        result.status = 127;
        result.err = std::string("run_tool: fork: ") + std::strerror(errno) + "\n";
        result.err_raw = result.err;
        close_pipe(out_pipe);
        close_pipe(err_pipe);
        return result;
    }
    if (pid == 0) {
        // By default the program reads end of file at once instead of waiting for input from the
        // terminal.
        int in_fd = options.stdin_fd >= 0 ? options.stdin_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Until these copies are in place a message has no way to the parent, so a failure here
        // gives only the status. The steps below can use child_fail.
        if (in_fd < 0 || ::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_pipe[1], STDOUT_FILENO) < 0 ||
            ::dup2(err_pipe[1], STDERR_FILENO) < 0)
            ::_exit(127);
        // Only the three standard streams reach the program, whatever the test process holds open.
        ::close_range(3, ~0u, 0);
        // Comes before execve, so a relative program path is looked up from cwd. execve does not
        // search PATH.
        if (::chdir(cwd.c_str()) != 0)
            child_fail("chdir", errno);
        if (file_size_limit) {
            struct rlimit limit {};
            if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
                child_fail("getrlimit", errno);
            // Only the soft limit is changed; the hard one is kept as read. With the signal
            // ignored below, a write beyond the limit fails with EFBIG instead of ending the
            // program.
            limit.rlim_cur = static_cast<rlim_t>(*file_size_limit);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                child_fail("setrlimit", errno);
            // An ignored signal stays ignored across execve.
            if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
                child_fail("signal", errno);
        }
        if (options.cpus != 0 && ::sched_setaffinity(0, sizeof processors, &processors) != 0)
            child_fail("sched_setaffinity", errno);
        // Filters come last, after the setup calls. Both can be installed, since the first one
        // lets the prctl calls of the second through.
        if (options.openat2_error != 0 && refuse_openat2(options.openat2_error) != 0)
            child_fail("seccomp filter", errno);
        if (options.unnamed_file_error != 0 && refuse_unnamed_files(options.unnamed_file_error) != 0)
            child_fail("seccomp filter", errno);
        ::execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve failed, as it does not return on success.
        child_fail("execve", errno);
    }

    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends are closed by now; while one stayed open, reading would never meet
    // the end of the output. Both pipes are watched together so that a program filling one cannot
    // block while the parent waits on the other.
    pollfd watched[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    bool killed = false;
    // One limit for the whole run, not for each wait, on a clock that does not jump when the
    // system time is set.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.time_limit_seconds);
    char buffer[65536];

    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped to 0 because poll takes a negative time as no limit. After the kill no limit is
        // wanted: the loop just drains the pipes until they close.
        int wait_ms = killed ? -1 : static_cast<int>(left.count() < 0 ? 0 : left.count());
        int ready = ::poll(watched, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0) {
            ::kill(pid, SIGKILL);   // too slow: stop it and collect what it wrote
            // From here poll waits without a limit and cannot return 0 again, so the signal is
            // sent only once.
            killed = true;
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            // A closed pipe has fd -1, which poll skips. Any event leads to a read, including a
            // hang-up, since output may still be waiting in the pipe.
            if (watched[k].fd < 0 || watched[k].revents == 0)
                continue;
            ssize_t got = ::read(watched[k].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(watched[k].fd);
                watched[k].fd = -1;
                --open_count;
            }
        }
    }
    for (pollfd& item : watched) {
        if (item.fd >= 0)
            ::close(item.fd);
    }

    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            result.status = 127;
            result.err += std::string("run_tool: waitpid: ") + std::strerror(errno) + "\n";
            result.err_raw = result.err;
            return result;
        }
    }
    // An exit gives 0 to 255 and a signal gives its negated number, so a run stopped at the time
    // limit normally comes back as -9.
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        result.status = -WTERMSIG(wait_status);
    // Kept before the line ends are converted, so a test can still look at the exact bytes.
    result.err_raw = result.err;
    if (launched) {
        result.out = without_carriage_returns(result.out);
        result.err = without_carriage_returns(result.err);
    }
    return result;
}

// Wine, rarely, ends a program with status 1 before the program does
// anything, and writes nothing (seen once, with the whole Windows suite
// running in parallel on a freshly made prefix). tarvok never exits with 1
// (its statuses are 0, -1 and the interruption's), so such a run is started
// again, at most twice; a tool that really ends that way still fails. A run
// that reads a descriptor of the test's is not repeated: its input may be
// gone.
RunResult run_program(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                      const ToolOptions& options)
{
    RunResult result = run_program_once(binary, args, cwd, options);
    for (int retry = 0; retry < 2 && tool_is_windows_program() && options.stdin_fd < 0 && result.status == 1 &&
                        result.out.empty() && result.err_raw.empty();
         ++retry)
        result = run_program_once(binary, args, cwd, options);
    return result;
}

} // namespace

bool tool_is_windows_program()
{
    // Decided by the configured launcher alone; the binary itself is not looked at.
    return !launcher_words().empty();
}

RunResult run_tool(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                   std::optional<std::string> argv0, bool no_argv)
{
    ToolOptions options;
    options.argv0 = std::move(argv0);
    options.no_argv = no_argv;
    return run_program(binary, args, cwd, options);
}

RunResult run_tool_with_file_size_limit(const std::string& binary, const std::vector<std::string>& args,
                                        const std::string& cwd, std::uint64_t limit)
{
    ToolOptions options;
    options.file_size_limit = limit;
    return run_program(binary, args, cwd, options);
}

RunResult run_tool_with(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                        const ToolOptions& options)
{
    return run_program(binary, args, cwd, options);
}

int refuse_openat2(int error)
{
    // SECCOMP_RET_DATA masks the low 16 bits of a filter's result, where the error number goes. A
    // larger number would spill into the bits that select the action.
    if (error <= 0 || error > static_cast<int>(SECCOMP_RET_DATA)) {
        errno = EINVAL;
        return -1;
    }
    // Calls made in another architecture's convention (32-bit compatibility
    // calls) number their system calls differently and go through untouched.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The filter stays on the calling thread and is inherited by what it forks or executes. Jump
    // operands count the instructions to skip: a matching architecture skips the first allow, and
    // any call other than openat2 skips the refusal. With ENOSYS as error, openat2 then fails as
    // on a kernel that lacks it.
    return install_filter(code, sizeof code / sizeof code[0]);
}

int refuse_unnamed_files(int error)
{
    if (error <= 0 || error > static_cast<int>(SECCOMP_RET_DATA)) {
        errno = EINVAL;
        return -1;
    }
    // The C library opens every file through openat; the flags are its
    // third argument, whose low word (first, on these little-endian
    // machines) holds O_TMPFILE's own bit.
    constexpr std::uint32_t unnamed_bit = static_cast<std::uint32_t>(O_TMPFILE & ~O_DIRECTORY);
    // O_TMPFILE includes the O_DIRECTORY bit, and the test below matches if any bit is set, so
    // that bit was removed to let ordinary directory opens pass. Calls other than openat skip
    // three instructions to the final allow. Arguments are 8 bytes each, which puts the third one
    // 16 bytes into args.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, unnamed_bit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_filter(code, sizeof code / sizeof code[0]);
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both lead to /tmp. mkdtemp replaces the X characters in place,
    // so pattern holds the real name afterwards.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvok-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "TempDir: cannot create %s (%s)\n", pattern.c_str(), std::strerror(errno));
        std::abort();
    }
    path = pattern;
}

TempDir::~TempDir()
{
    // A destructor cannot return an error, so a folder left behind is only reported and does not
    // fail the test.
    if (remove_tree(path) != 0)
        std::fprintf(stderr, "TempDir: cannot remove %s (%s)\n", path.c_str(), std::strerror(errno));
}

std::string TempDir::operator/(const std::string& relative) const
{
    return path + "/" + relative;
}

int remove_tree(const std::string& path)
{
    struct stat info {};
    // A path that is already gone counts as removed. As lstat does not follow links, a link to a
    // folder is unlinked itself and the folder it points to is left alone.
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(info.st_mode))
        return ::unlink(path.c_str());

    // A test may have taken away the permissions a removal needs.
    if ((info.st_mode & S_IRWXU) != S_IRWXU)
        ::chmod(path.c_str(), info.st_mode | S_IRWXU);
    int status = 0;
    int first_error = 0;
    std::vector<std::string> names;
    // All names are gathered before the first removal, so the directory does not change while it
    // is being read.
    if (list_directory(path, names) != 0)
        return -1;
    for (const std::string& name : names) {
        // One failure does not stop the rest from being removed, but the first error is the one
        // kept. The rmdir below then fails too, merely because the folder is not empty, and would
        // hide the cause.
        if (remove_tree(path + "/" + name) != 0 && status == 0) {
            status = -1;
            first_error = errno;
        }
    }
    if (::rmdir(path.c_str()) != 0 && status == 0) {
        status = -1;
        first_error = errno;
    }
    // Later calls may have changed errno, so the first error is put back. After success this sets
    // it to 0.
    errno = first_error;
    return status;
}

std::map<std::string, std::string> snapshot_tree(const std::string& dir)
{
    // The map sorts its keys, so two snapshots compare equal whatever order the directories were
    // listed in.
    std::map<std::string, std::string> tree;
    snapshot_into(dir, "", tree);
    return tree;
}

// An empty file gives an empty string, while no value means that it could not be opened or read to
// the end. It reads until end of file rather than relying on a size asked for beforehand.
std::optional<std::string> read_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string contents;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            contents.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            // What was read so far is dropped, so a caller never takes part of a file for the
            // whole.
            return std::nullopt;
        }
    }
    ::close(fd);
    return contents;
}
