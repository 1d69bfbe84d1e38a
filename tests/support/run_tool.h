#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Helpers for tests that run the real tarvok binary. The binary's path comes
// from the TARVOK_BINARY compile definition set on the test executables.
// The build's TARVOK_TEST_LAUNCHER, when not empty, is the command (its first
// word an absolute path) that starts a Windows build of the tool on this
// machine, Wine: run_tool then starts the launcher's words, binary, args.

struct RunResult {
    int status = 0;      // exit status 0..255, or -N when killed by signal N
    std::string out;     // everything written to standard output
    std::string err;     // everything written to standard error; a Windows
                         // program's CR LF line ends are given as LF
    std::string err_raw; // standard error exactly as written
};

// Whether the binary under test is a Windows program started through
// TARVOK_LAUNCHER, which ends every line it writes in CR LF.
bool tool_is_windows_program();

// Runs binary with args in the directory cwd, standard input from /dev/null and
// no other descriptors inherited beyond the three standard streams,
// and returns its exit status and both output streams. argv[0] is argv0 when
// given, else binary. With no_argv the program is started with an empty
// argument vector; note that Linux 5.18 and later then hand the program one
// empty argument ("") as argv[0], so it sees argc 1, not 0. Through a
// launcher, argv[0] is the launcher's to choose: argv0 and no_argv then fail
// the run (status 127).
// A child still running after 120 seconds is killed (status -SIGKILL).
// When the program cannot be started at all, status is 127 and err says why.
RunResult run_tool(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                   std::optional<std::string> argv0 = {}, bool no_argv = false);

// How run_tool_with starts the program; the defaults are run_tool's.
struct ToolOptions {
    std::optional<std::string> argv0;
    bool no_argv = false;
    // As for run_tool_with_file_size_limit.
    std::optional<std::uint64_t> file_size_limit;
    // When nonzero, the program runs under a seccomp filter that makes every
    // openat2 call fail with this errno (ENOSYS as on a kernel without it,
    // EPERM as under a container's filter); every other call goes through.
    int openat2_error = 0;
    // When nonzero, every open or openat call asking for an unnamed file
    // (O_TMPFILE) fails with this errno, as on a file system without them
    // (EOPNOTSUPP); the filter is installed as for openat2_error.
    int unnamed_file_error = 0;
    // A program still running after this many seconds is killed (status -SIGKILL).
    int time_limit_seconds = 120;
    // When not -1, the program's standard input instead of /dev/null. The
    // caller keeps it and closes it.
    int stdin_fd = -1;
    // "NAME=value" entries that the program's environment holds in place of
    // the test process's entries of those names.
    std::vector<std::string> environment;
    // When nonzero, the program may run only on the first this many of the
    // processors the test process may use (all of them where it has fewer),
    // as under taskset; Wine gives a Windows program the same processors.
    unsigned cpus = 0;
};

RunResult run_tool_with(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                        const ToolOptions& options);

// Installs the filter described at ToolOptions::openat2_error on the calling
// thread and every program it starts from then on; it cannot be taken off
// again. Sets no_new_privs first, so no privilege is needed. Makes only
// system calls, so a forked child may call it. 0, or -1 with errno.
int refuse_openat2(int error);

// The same for the filter described at ToolOptions::unnamed_file_error.
int refuse_unnamed_files(int error);

// run_tool with the program's file size limit (RLIMIT_FSIZE, soft) set to
// limit bytes and SIGXFSZ ignored: a write that crosses the limit writes what
// fits, and the next one fails with EFBIG instead of killing the program.
RunResult run_tool_with_file_size_limit(const std::string& binary, const std::vector<std::string>& args,
                                        const std::string& cwd, std::uint64_t limit);

// A fresh directory, removed with everything below it when the object goes
// out of scope. Created under $TMPDIR, or /tmp when that is unset; if it
// cannot be created the test process aborts with a message, so a test never
// runs against a directory it does not own.
struct TempDir {
    std::string path;   // absolute, no trailing '/'

    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // path + "/" + relative
    std::string operator/(const std::string& relative) const;
};

// Removes path and everything below it without following symbolic links,
// restoring permissions on directories that tests made unreadable.
// 0, or -1 with errno of the first failure.
int remove_tree(const std::string& path);

// Every object below dir, keyed by its path relative to dir with '/' between
// components, in sorted order:
//   "a/"      a directory             -> ""
//   "a/x"     a regular file          -> its contents
//   "a/l@"    a symbolic link         -> its target (not followed)
//   "a/p?"    anything else           -> ""
// dir itself is not listed; an empty map means an empty (or unreadable) dir.
std::map<std::string, std::string> snapshot_tree(const std::string& dir);

// The whole contents of a file, or nothing if it cannot be read.
std::optional<std::string> read_file(const std::string& path);
