// Every output path stays inside the folder. Symbolic links inside it are
// followed, links that lead out of it are refused, and the name an entry
// writes is never written through, whatever has it now. The rules run through
// the real binary with the kernel's lookup, with the walk that replaces it
// where openat2 is missing or refused (a seccomp filter makes it so), and in
// process with the walk chosen directly; then the lookup's own edge cases,
// and a race against a directory that keeps turning into a link to outside.

#include "common/unique_fd.h"
#include "main/run.h"
#include "containment/beneath.h"
#include "containment/directories.h"
#include "support/extraction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// How the tool looks directories up in a run.
enum class Lookup {
    kernel,            // the binary as it is: openat2 with RESOLVE_BENEATH
    walk_enosys,       // the binary under a filter that answers openat2 with ENOSYS
    walk_eperm,        // the same with EPERM
    walk_in_process,   // run() in this process with Resolution::walk
};

std::string lookup_name(Lookup lookup)
{
    switch (lookup) {
    case Lookup::kernel:
        return "kernel";
    case Lookup::walk_enosys:
        return "walk_enosys";
    case Lookup::walk_eperm:
        return "walk_eperm";
    case Lookup::walk_in_process:
        return "walk_in_process";
    }
    return "unknown";
}

// Far below run_tool's default: a run that waits on a named pipe shows up
// as killed (status -9) instead of holding the suite up.
constexpr int run_seconds = 20;


RunResult run_with(Lookup lookup, const std::string& folder)
{
    ToolOptions options;
    options.time_limit_seconds = run_seconds;
    switch (lookup) {
    case Lookup::kernel:
        break;
    case Lookup::walk_enosys:
        options.openat2_error = ENOSYS;
        break;
    case Lookup::walk_eperm:
        options.openat2_error = EPERM;
        break;
    case Lookup::walk_in_process:
        return run_in_process(folder, RunSettings{Resolution::walk});
    }
    return run_tool_with(TARVOK_BINARY, {"../in.arc"}, folder, options);
}

// Whether openat2 works in this process; without it the kernel's lookup is
// never reached here and the filter cannot change anything.
bool kernel_lookup_available()
{
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd < 0)
        return false;
    ::close(static_cast<int>(fd));
    return true;
}

// Replaces {PARENT} and {FOLDER} by the absolute paths of this run.
std::string expand(std::string text, const std::string& folder)
{
    const std::string parent = folder.substr(0, folder.rfind('/'));
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{PARENT}", parent}, {"{FOLDER}", folder}}) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// What the folder holds before a run.
enum class Kind { directory, file, link, hard_link, pipe, socket };

struct Thing {
    Kind kind;
    std::string name;
    std::string text = {};   // file: contents; link: target; hard link: the existing name, from the folder
    mode_t mode = 0644;
};

Thing a_dir(std::string name) { return {Kind::directory, std::move(name)}; }
Thing a_file(std::string name, std::string text, mode_t mode = 0644) { return {Kind::file, std::move(name), std::move(text), mode}; }
Thing a_link(std::string name, std::string target) { return {Kind::link, std::move(name), std::move(target)}; }
Thing a_hard_link(std::string name, std::string existing) { return {Kind::hard_link, std::move(name), std::move(existing)}; }
Thing a_pipe(std::string name) { return {Kind::pipe, std::move(name)}; }
Thing a_socket(std::string name) { return {Kind::socket, std::move(name)}; }

int make_socket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0)
        return -1;
    // Closing the socket leaves its name in the directory.
    return ::bind(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void make_thing(const std::string& folder, const Thing& thing)
{
    const std::string path = folder + "/" + thing.name;
    int status = 0;
    switch (thing.kind) {
    case Kind::directory:
        status = ::mkdir(path.c_str(), 0755);
        break;
    case Kind::file:
        status = write_file(path, thing.text);
        if (status == 0)
            status = ::chmod(path.c_str(), thing.mode);
        break;
    case Kind::link:
        status = ::symlink(expand(thing.text, folder).c_str(), path.c_str());
        break;
    case Kind::hard_link:
        status = ::link((folder + "/" + thing.text).c_str(), path.c_str());
        break;
    case Kind::pipe:
        status = ::mkfifo(path.c_str(), 0644);
        break;
    case Kind::socket:
        status = make_socket(path);
        break;
    }
    if (status != 0)
        ADD_FAILURE() << "cannot make " << path << ": " << std::strerror(errno);
}

// Outside the folder, in its parent, every case finds the same things: the
// targets of its links. A run must leave them exactly as they are.
void make_outside(const std::string& folder)
{
    const std::string parent = folder + "/..";
    make_thing(parent, a_dir("outside"));
    make_thing(parent, a_dir("outside/deep"));
    make_thing(parent, a_file("outside/keep", "kept outside"));
    make_thing(parent, a_file("secret", "secret outside"));
    make_thing(parent, a_pipe("pipe"));
}

Tree untouched_outside(const std::vector<TestEntry>& entries)
{
    return {{"in.arc", build_archive(entries)}, {"out/", ""},
            {"outside/", ""}, {"outside/deep/", ""}, {"outside/keep", "kept outside"},
            {"pipe?", ""}, {"secret", "secret outside"}};
}

struct RuleCase {
    const char* label;
    std::vector<Thing> before;
    std::vector<TestEntry> entries;
    std::string err;
    int status;
    Tree tree;                      // link targets may hold {PARENT} and {FOLDER}
    std::string in_place = {};      // a file written over in place: same inode and mode afterwards
};

const std::string leads_out = " (leads outside through a link)\n";

std::vector<RuleCase> rule_cases()
{
    return {
        // Links inside the folder are followed.
        {"link to a directory inside",
         {a_dir("sub"), a_link("in", "sub")},
         {file("in/f", "F"), dir("in/made"), file("in/made/g", "G"), dir("in")},
         "", 0,
         {{"in@", "sub"}, {"sub/", ""}, {"sub/f", "F"}, {"sub/made/", ""}, {"sub/made/g", "G"}}},
        {"link to the folder itself",
         {a_link("self", ".")},
         {file("self/x", "X"), dir("self/self/d"), file("self/d/y", "Y")},
         "", 0,
         {{"self@", "."}, {"x", "X"}, {"d/", ""}, {"d/y", "Y"}}},
        {"'..' in a link target that stays inside",
         {a_dir("a"), a_dir("sub"), a_link("a/up", "../sub")},
         {file("a/up/f", "F"), dir("a/up/d")},
         "", 0,
         {{"a/", ""}, {"a/up@", "../sub"}, {"sub/", ""}, {"sub/f", "F"}, {"sub/d/", ""}}},
        {"chain of links inside",
         {a_dir("sub"), a_link("l1", "l2"), a_link("l2", "l3"), a_link("l3", "./sub/")},
         {file("l1/f", "F")},
         "", 0,
         {{"l1@", "l2"}, {"l2@", "l3"}, {"l3@", "./sub/"}, {"sub/", ""}, {"sub/f", "F"}}},

        // Links that lead out are refused, the entry creates nothing, the run goes on.
        {"relative link out, file entry",
         {a_link("esc", "../outside")},
         {file("esc/f", "F"), file("after", "A")},
         "Skipping esc/f" + leads_out, 255,
         {{"esc@", "../outside"}, {"after", "A"}}},
        {"absolute link out, file entry",
         {a_link("esc", "{PARENT}/outside")},
         {file("esc/f", "F"), file("after", "A")},
         "Skipping esc/f" + leads_out, 255,
         {{"esc@", "{PARENT}/outside"}, {"after", "A"}}},
        {"relative link out deeper down",
         {a_dir("a"), a_dir("a/b"), a_link("a/b/esc", "../../../outside")},
         {file("a/b/esc/deep/f", "F"), file("a/b/esc/f", "F"), dir("a/b/esc/new"), file("after", "A")},
         "Skipping a/b/esc/deep/f" + leads_out + "Skipping a/b/esc/f" + leads_out + "Skipping a/b/esc/new" + leads_out,
         255,
         {{"a/", ""}, {"a/b/", ""}, {"a/b/esc@", "../../../outside"}, {"after", "A"}}},
        {"absolute link out deeper down",
         {a_dir("a"), a_link("a/esc", "{PARENT}/outside/deep")},
         {file("a/esc/f", "F"), dir("a/esc/x/y"), file("after", "A")},
         "Skipping a/esc/f" + leads_out + "Skipping a/esc/x/y" + leads_out, 255,
         {{"a/", ""}, {"a/esc@", "{PARENT}/outside/deep"}, {"after", "A"}}},
        {"link inside that leads to a link out",
         {a_dir("sub"), a_link("in", "sub"), a_link("sub/esc", "../../outside")},
         {file("in/esc/f", "F"), dir("in/esc/new"), file("after", "A")},
         "Skipping in/esc/f" + leads_out + "Skipping in/esc/new" + leads_out, 255,
         {{"in@", "sub"}, {"sub/", ""}, {"sub/esc@", "../../outside"}, {"after", "A"}}},
        {"link that leaves the folder and comes back into it",
         {a_dir("sub"), a_link("back", "../out/sub")},
         {file("back/f", "F"), dir("back/d"), file("after", "A")},
         "Skipping back/f" + leads_out + "Skipping back/d" + leads_out, 255,
         {{"sub/", ""}, {"back@", "../out/sub"}, {"after", "A"}}},
        {"absolute link into the folder",
         {a_dir("sub"), a_link("abs", "{FOLDER}/sub")},
         {file("abs/f", "F"), file("after", "A")},
         "Skipping abs/f" + leads_out, 255,
         {{"sub/", ""}, {"abs@", "{FOLDER}/sub"}, {"after", "A"}}},
        {"directory entries through and onto links out",
         {a_link("esc", "../outside"), a_link("abs", "{PARENT}/outside")},
         {dir("esc/new"), dir("abs/new/deeper"), dir("esc/deep"), dir("esc"), dir("abs"), file("after", "A")},
         "Skipping esc/new" + leads_out + "Skipping abs/new/deeper" + leads_out + "Skipping esc/deep" + leads_out +
             "Skipping esc" + leads_out + "Skipping abs" + leads_out,
         255,
         {{"esc@", "../outside"}, {"abs@", "{PARENT}/outside"}, {"after", "A"}}},
        {"directories a directory entry makes on its way through a link out",
         {a_dir("a"), a_link("a/esc", "../../outside")},
         {dir("a/esc/x/y/z"), dir("a/made/esc"), file("after", "A")},
         "Skipping a/esc/x/y/z" + leads_out, 255,
         {{"a/", ""}, {"a/esc@", "../../outside"}, {"a/made/", ""}, {"a/made/esc/", ""}, {"after", "A"}}},
        {"dangling link that points out",
         {a_link("dang", "../nowhere")},
         {file("dang/f", "F"), dir("dang/d"), file("after", "A")},
         "Skipping dang/f" + leads_out + "Skipping dang/d" + leads_out, 255,
         {{"dang@", "../nowhere"}, {"after", "A"}}},

        // Dangling and looping links inside: the first failure stops the run.
        {"directory entry on a dangling link",
         {a_link("dang", "missing")},
         {dir("dang"), file("after", "A")},
         "Could not create dang (File exists)\n", 255,
         {{"dang@", "missing"}}},
        {"file entry below a dangling link",
         {a_link("dang", "missing")},
         {file("dang/f", "F"), file("after", "A")},
         "Could not open dang/f (No such file or directory)\n", 255,
         {{"dang@", "missing"}}},
        {"file entry below looping links",
         {a_link("loop1", "loop2"), a_link("loop2", "loop1")},
         {file("loop1/f", "F"), file("after", "A")},
         "Could not open loop1/f (Too many levels of symbolic links)\n", 255,
         {{"loop1@", "loop2"}, {"loop2@", "loop1"}}},
        {"directory entry below a link to itself",
         {a_link("me", "me")},
         {dir("me/d"), file("after", "A")},
         "Could not create me/d (Too many levels of symbolic links)\n", 255,
         {{"me@", "me"}}},
        {"file entry below a link to a file",
         {a_file("real", "R"), a_link("lnk", "real")},
         {file("lnk/f", "F"), file("after", "A")},
         "Could not open lnk/f (Not a directory)\n", 255,
         {{"real", "R"}, {"lnk@", "real"}}},

        // The entry's own name: never written through, never opened when it is not a plain file.
        {"link to an outside file is replaced",
         {a_link("lnk", "../secret"), a_link("abs", "{PARENT}/secret")},
         {file("lnk", "new"), file("abs", "new too")},
         "", 0,
         {{"lnk", "new"}, {"abs", "new too"}}},
        {"link to an outside directory is replaced",
         {a_link("lnk", "../outside"), a_link("abs", "{PARENT}/outside/deep")},
         {file("lnk", "new"), file("abs", "new too")},
         "", 0,
         {{"lnk", "new"}, {"abs", "new too"}}},
        {"link to a file inside is replaced, the file kept",
         {a_file("real", "kept"), a_link("lnk", "real")},
         {file("lnk", "new")},
         "", 0,
         {{"real", "kept"}, {"lnk", "new"}}},
        {"dangling links are replaced, nothing made where they point",
         {a_link("d1", "missing"), a_link("d2", "../created"), a_link("d3", "{PARENT}/created")},
         {file("d1", "1"), file("d2", "2"), file("d3", "3")},
         "", 0,
         {{"d1", "1"}, {"d2", "2"}, {"d3", "3"}}},
        {"link to an outside named pipe is replaced, the pipe never opened",
         {a_link("lnk", "../pipe")},
         {file("lnk", "new")},
         "", 0,
         {{"lnk", "new"}}},
        {"hard link to an outside file is replaced",
         {a_hard_link("hard", "../secret")},
         {file("hard", "new")},
         "", 0,
         {{"hard", "new"}}},
        {"hard link inside is replaced, its other name kept",
         {a_file("a", "old a"), a_hard_link("b", "a")},
         {file("b", "new")},
         "", 0,
         {{"a", "old a"}, {"b", "new"}}},
        {"file longer than the entry is written over and cut, mode kept",
         {a_file("f", "a much longer old content", 0640)},
         {file("f", "new")},
         "", 0,
         {{"f", "new"}}, "f"},
        {"file shorter than the entry is written over, mode kept",
         {a_file("f", "ab", 0640)},
         {file("f", "a longer new content")},
         "", 0,
         {{"f", "a longer new content"}}, "f"},
        {"named pipe is replaced, never opened",
         {a_pipe("p")},
         {file("p", "new")},
         "", 0,
         {{"p", "new"}}},
        {"Unix socket is replaced",
         {a_socket("s")},
         {file("s", "new")},
         "", 0,
         {{"s", "new"}}},
        {"directory is not replaced",
         {a_dir("d"), a_file("d/keep", "K")},
         {file("d", "X"), file("after", "A")},
         "Could not open d (Is a directory)\n", 255,
         {{"d/", ""}, {"d/keep", "K"}}},
        {"a replaced link no longer leads to the directory it led to",
         {a_dir("sub"), a_link("in", "sub")},
         {file("in/f", "1"), file("in", "X"), file("in/g", "2")},
         "Could not open in/g (Not a directory)\n", 255,
         {{"sub/", ""}, {"sub/f", "1"}, {"in", "X"}}},
    };
}

class ContainmentRules : public testing::TestWithParam<Lookup> {};

TEST_P(ContainmentRules, LinksAndNamesInTheWay)
{
    if (GetParam() != Lookup::walk_in_process && !kernel_lookup_available())
        GTEST_SKIP() << "openat2 is not available here, so the kernel's lookup cannot be told from the walk";
    for (const RuleCase& c : rule_cases()) {
        SCOPED_TRACE(c.label);
        std::string folder;
        struct stat before {};
        struct stat after {};
        auto runner = [&](const std::string& where) {
            folder = where;
            if (!c.in_place.empty() && ::lstat((where + "/" + c.in_place).c_str(), &before) != 0)
                ADD_FAILURE() << "no " << c.in_place << " before the run";
            RunResult result = run_with(GetParam(), where);
            if (!c.in_place.empty() && ::lstat((where + "/" + c.in_place).c_str(), &after) != 0)
                ADD_FAILURE() << "no " << c.in_place << " after the run";
            return result;
        };
        Extraction run = extract_by(runner, c.entries, [&](const std::string& where) {
            make_outside(where);
            for (const Thing& thing : c.before)
                make_thing(where, thing);
        });
        EXPECT_EQ(run.result.err, c.err);
        EXPECT_EQ(run.result.status, c.status);
        EXPECT_EQ(run.result.out, "");
        Tree expected;
        for (const auto& [name, contents] : c.tree)
            expected[name] = expand(contents, folder);
        EXPECT_EQ(run.tree, expected);
        EXPECT_EQ(run.outside, untouched_outside(c.entries));
        if (!c.in_place.empty()) {
            EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
            EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
            EXPECT_EQ(after.st_mode & 07777, 0640u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lookups, ContainmentRules,
                         testing::Values(Lookup::kernel, Lookup::walk_enosys, Lookup::walk_eperm,
                                         Lookup::walk_in_process),
                         [](const testing::TestParamInfo<Lookup>& param_info) { return lookup_name(param_info.param); });

// The filter that sends the binary down the walk really refuses openat2, with
// the errno asked for, and nothing else.
TEST(ContainmentFilter, RefusesOpenat2WithTheErrorAskedFor)
{
    if (!kernel_lookup_available())
        GTEST_SKIP() << "openat2 fails here already, so the filter cannot be seen at work";
    for (int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (refuse_openat2(error) != 0)
                ::_exit(2);
            open_how how{};
            how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
            how.resolve = RESOLVE_BENEATH;
            if (::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) >= 0 || errno != error)
                ::_exit(3);
            if (::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC) < 0)
                ::_exit(4);   // plain openat must still work
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: filter not installed, 3: openat2 not refused so, 4: openat refused";
    }
}

int seccomp_filters(const std::string& status_text)
{
    std::istringstream lines(status_text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Seccomp_filters:", 0) == 0)
            return std::stoi(line.substr(line.find(':') + 1));
    return -1;
}

TEST(ContainmentFilter, ProgramsStartedWithTheOptionRunUnderIt)
{
    TempDir temp;
    RunResult plain = run_tool("/bin/cat", {"/proc/self/status"}, temp.path);
    ToolOptions options;
    options.openat2_error = ENOSYS;
    RunResult filtered = run_tool_with("/bin/cat", {"/proc/self/status"}, temp.path, options);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(filtered.status, 0) << filtered.err;
    ASSERT_GE(seccomp_filters(plain.out), 0) << "no Seccomp_filters line in /proc/self/status";
    EXPECT_EQ(seccomp_filters(filtered.out), seccomp_filters(plain.out) + 1);
    EXPECT_NE(filtered.out.find("NoNewPrivs:\t1"), std::string::npos);
}

// reach_directory on its own, with both resolutions. The folder r sits
// beside a directory outside/ that links may point at.
struct LookupFixture {
    TempDir temp;
    std::string root_path = temp / "r";

    LookupFixture()
    {
        make_thing(temp.path, a_dir("r"));
        make_thing(temp.path, a_dir("outside"));
        const std::vector<Thing> things = {
            a_dir("sub"), a_dir("sub/x"), a_dir("x"), a_link("sub/up", ".."), a_dir("a"), a_dir("a/b"),
            a_link("in", "a/b"), a_link("c1", "c2"), a_link("c2", "sub/up/c3"), a_link("c3", "sub"),
            a_link("self", "."), a_file("file", "F"), a_link("flink", "file"), a_link("dangling", "missing"),
            a_link("loop", "loop"), a_link("esc", "../outside"), a_link("abs", temp / "outside"),
            a_link("absin", root_path + "/sub"), a_link("back", "../r/sub"), a_link("sub/xl", "x"),
        };
        for (const Thing& thing : things)
            make_thing(root_path, thing);
        // n1 reaches sub through exactly max_links_followed links; n0 needs one more.
        for (int k = 0; k <= max_links_followed; ++k) {
            std::string name = "n";
            name += std::to_string(k);
            std::string target = "sub";
            if (k < max_links_followed) {
                target = "n";
                target += std::to_string(k + 1);
            }
            make_thing(root_path, a_link(name, target));
        }
    }
};

bool same_directory(int fd, const std::string& path)
{
    struct stat opened {};
    struct stat expected {};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &expected) == 0 && S_ISDIR(opened.st_mode) &&
           opened.st_dev == expected.st_dev && opened.st_ino == expected.st_ino;
}

struct LookupCase {
    std::string path;
    std::string lands_in;   // relative to the folder, "." for the folder itself; empty when it fails
    int error = 0;
};

// Every edge case of a lookup in LookupFixture's folder, with where it lands.
const std::vector<LookupCase>& lookup_cases()
{
    static const std::vector<LookupCase> cases = {
        {"", "."},
        {".", "."},
        {"sub//x/", "sub/x"},
        {"sub/up/x", "x"},
        {"sub/up/sub/up/sub/x", "sub/x"},
        {"in", "a/b"},
        {"in/..", "a"},
        {"c1", "sub"},
        {"c1/x", "sub/x"},
        {"self/self/sub", "sub"},
        {"n1", "sub"},
        {"n1/x", "sub/x"},
        {"n0", "", ELOOP},
        {"sub/xl", "sub/x"},
        {"n1/xl", "", ELOOP},   // one link more than n1 alone takes
        {"loop", "", ELOOP},
        {"loop/x", "", ELOOP},
        {"abs", "", EXDEV},
        {"abs/x", "", EXDEV},
        {"absin", "", EXDEV},
        {"esc", "", EXDEV},
        {"back", "", EXDEV},
        {"..", "", EXDEV},
        {"sub/../..", "", EXDEV},
        {"sub/up/..", "", EXDEV},
        {"in/../../..", "", EXDEV},
        {"flink", "", ENOTDIR},
        {"file", "", ENOTDIR},
        {"file/x", "", ENOTDIR},
        {"dangling", "", ENOENT},
        {"dangling/x", "", ENOENT},
        {"missing", "", ENOENT},
        {"sub/missing/x", "", ENOENT},
        {std::string(1024, 'a'), "", ENAMETOOLONG},
    };
    return cases;
}

TEST(ContainmentLookup, BothResolutionsAgreeOnEveryEdgeCase)
{
    LookupFixture fixture;
    UniqueFd root(::open(fixture.root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root.fd, 0);
    const std::vector<LookupCase>& cases = lookup_cases();
    for (Resolution resolution : {Resolution::kernel, Resolution::walk}) {
        if (resolution == Resolution::kernel && !kernel_lookup_available()) {
            RecordProperty("kernel", "openat2 is not available here: only the walk was checked");
            continue;
        }
        for (const LookupCase& c : cases) {
            SCOPED_TRACE((resolution == Resolution::kernel ? "kernel: " : "walk: ") + c.path.substr(0, 40));
            Beneath beneath{root.fd, resolution};
            errno = 0;
            UniqueFd fd(reach_directory(beneath, c.path));
            const int error = errno;
            EXPECT_EQ(beneath.resolution, resolution) << "the lookup changed its resolution";
            if (c.error == 0) {
                EXPECT_GE(fd.fd, 0) << std::strerror(error);
                EXPECT_TRUE(same_directory(fd.fd, fixture.root_path + "/" + c.lands_in)) << "not " << c.lands_in;
            } else {
                EXPECT_EQ(fd.fd, -1);
                EXPECT_EQ(error, c.error) << std::strerror(error);
            }
        }
    }
}

// The directory cache answers every lookup as the folder's own lookup does,
// though it starts below the nearest ancestor it holds: each case's
// prefixes are looked up first, so the case itself is resolved below them,
// with a cache large enough to keep them all and with one of a single
// handle, which lets each go as the next comes.
TEST(ContainmentLookup, CacheBelowItsAncestorsAgreesWithTheFolder)
{
    LookupFixture fixture;
    UniqueFd root(::open(fixture.root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root.fd, 0);
    for (Resolution resolution : {Resolution::kernel, Resolution::walk}) {
        if (resolution == Resolution::kernel && !kernel_lookup_available())
            continue;
        for (std::size_t size : {std::size_t{64}, std::size_t{1}}) {
            for (const LookupCase& c : lookup_cases()) {
                SCOPED_TRACE((resolution == Resolution::kernel ? "kernel, " : "walk, ") + std::to_string(size) +
                             " handles: " + c.path.substr(0, 40));
                DirectoryCache cache;
                cache.fixed_size = size;
                init_directory_cache(cache, root.fd, resolution);
                // The prefixes looked up first, so that the path is resolved
                // below them; only the whole path's answer is checked.
                for (std::size_t slash = c.path.find('/'); slash != std::string::npos;
                     slash = c.path.find('/', slash + 1))
                    (void)directory_handle(cache, std::string_view(c.path).substr(0, slash));
                errno = 0;
                const DirectoryHandle* handle = directory_handle(cache, c.path);
                const int error = errno;
                if (c.error == 0) {
                    ASSERT_NE(handle, nullptr) << std::strerror(error);
                    EXPECT_TRUE(same_directory(handle->fd->fd, fixture.root_path + "/" + c.lands_in))
                        << "not " << c.lands_in;
                } else {
                    EXPECT_EQ(handle, nullptr);
                    EXPECT_EQ(error, c.error) << std::strerror(error);
                }
            }
        }
    }
}

// A cache far smaller than the directories looked up in turn: every answer
// is still the directory its path names, however often places are let go
// and taken again, every directory held is found again, a shared handle
// stays open through evictions, the cache holds no more than its size
// besides shared ones, and an adopted or forgotten path is looked up afresh.
// Half the paths are too long for the table to hold them beside their hash,
// and share their first 40 bytes.
TEST(ContainmentLookup, SmallCacheAnswersRightThroughEvictions)
{
    TempDir temp;
    std::vector<std::string> paths;
    for (int top = 0; top < 40; ++top) {
        std::string parent = top % 2 == 0 ? "t" : std::string(40, 'x');
        parent += std::to_string(top);
        make_thing(temp.path, a_dir(parent));
        paths.push_back(parent);
        for (int below = 0; below < 10; ++below) {
            std::string path = parent;
            path += "/d";
            path += std::to_string(below);
            make_thing(temp.path, a_dir(path));
            paths.push_back(path);
        }
    }
    UniqueFd root(::open(temp.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root.fd, 0);
    for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{37}, std::size_t{1000}}) {
        SCOPED_TRACE(std::to_string(size) + " handles");
        DirectoryCache cache;
        cache.fixed_size = size;
        init_directory_cache(cache, root.fd, Resolution::walk);
        const DirectoryHandle* first = directory_handle(cache, paths[0]);
        ASSERT_NE(first, nullptr);
        const std::shared_ptr<UniqueFd> pinned = first->fd;
        std::uint64_t step = 12345;
        for (int round = 0; round < 3000; ++round) {
            step = step * 6364136223846793005ull + 1442695040888963407ull;
            const std::string& path = paths[(step >> 33) % paths.size()];
            if (round % 500 == 250) {
                forget_directories(cache);
            } else if (round % 97 == 0) {
                UniqueFd other(::open((temp.path + "/" + path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                ASSERT_GE(other.fd, 0);
                adopt_directory(cache, path, DirectoryHandle{std::make_shared<UniqueFd>(std::move(other))});
            }
            const DirectoryHandle* handle = directory_handle(cache, path);
            ASSERT_NE(handle, nullptr) << path << ": " << std::strerror(errno);
            ASSERT_TRUE(same_directory(handle->fd->fd, temp.path + "/" + path)) << path;
            ASSERT_TRUE(directory_cached(cache, path)) << path;
            ASSERT_LE(cache.count + cache.forgotten_pinned.size(), std::max<std::size_t>(size, 2)) << path;
            // Every directory held is found where it is held, once.
            for (CachedDirectory& held : cache.places) {
                if (held.held) {
                    ASSERT_EQ(cached_handle(cache, held.path), &held.handle) << held.path;
                }
            }
        }
        EXPECT_TRUE(same_directory(pinned->fd, temp.path + "/" + paths[0]));
    }
}

// Where openat2 answers ENOSYS or EPERM, the lookup turns to the walk for
// the rest of the run and still answers as the kernel would.
TEST(ContainmentLookup, RefusedKernelLookupTurnsToTheWalk)
{
    LookupFixture fixture;
    for (int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (refuse_openat2(error) != 0)
                ::_exit(2);
            UniqueFd root(::open(fixture.root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            Beneath beneath{root.fd, Resolution::kernel};
            UniqueFd in(reach_directory(beneath, "in"));
            if (!same_directory(in.fd, fixture.root_path + "/a/b"))
                ::_exit(3);
            if (beneath.resolution != Resolution::walk)
                ::_exit(4);
            if (reach_directory(beneath, "esc") != -1 || errno != EXDEV)
                ::_exit(5);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "2: no filter, 3: wrong directory, 4: still on the kernel's lookup, 5: a link out was followed";
    }
}

// A helper thread keeps turning the directory d below the folder into a link
// to outside/ and back while the tool extracts thousands of entries below d.
// Two ways of swapping: renames that leave the name missing for a moment
// (away, link in its place, link removed, back), and an atomic exchange with a
// prepared link, so d is always there and the run goes on to the end.
enum class Swap { renames, exchange };

struct Swapper {
    int folder = -1;
    Swap swap = Swap::renames;
    std::string target;
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::string failure;   // set when a step fails in a way the helper did not plan for
};

void swap_until_stopped(Swapper& s)
{
    int spare = 0;
    while (!s.stop.load(std::memory_order_relaxed)) {
        if (s.swap == Swap::exchange) {
            if (::renameat2(s.folder, "d", s.folder, "d.link", RENAME_EXCHANGE) != 0) {
                s.failure = std::string("exchange: ") + std::strerror(errno);
                return;
            }
            ++s.swaps;
            continue;
        }
        if (::renameat(s.folder, "d", s.folder, "d.away") != 0) {
            // A run that undoes an entry removes the directories it made for
            // it; when one of them was d, made in a gap and moved aside, the
            // empty d put back in its place can go instead. Make it again,
            // unless the run has just done so itself, for the entry it then
            // handles in order.
            if (errno == ENOENT && (::mkdirat(s.folder, "d", 0777) == 0 || errno == EEXIST))
                continue;
            s.failure = std::string("rename away: ") + std::strerror(errno);
            return;
        }
        // While the name is free the tool may make a directory d of its own
        // (a directory entry creates its parents): then no link goes in, and
        // that directory is moved aside so the real one can come back.
        ::symlinkat(s.target.c_str(), s.folder, "d");
        ::unlinkat(s.folder, "d", 0);
        while (::renameat(s.folder, "d.away", s.folder, "d") != 0) {
            if (errno != ENOTEMPTY && errno != EEXIST) {
                s.failure = std::string("rename back: ") + std::strerror(errno);
                return;
            }
            const std::string aside = "d.made" + std::to_string(spare++);
            ::renameat(s.folder, "d", s.folder, aside.c_str());
        }
        ++s.swaps;
    }
}

constexpr int race_directories = 500;   // more than the tool keeps open, so lookups keep going through d
constexpr int race_files = 5000;

std::vector<TestEntry> race_entries()
{
    std::vector<TestEntry> entries;
    for (int k = 0; k < race_directories; ++k)
        entries.push_back(dir("d/s" + std::to_string(k)));
    for (int i = 0; i < race_files; ++i)
        entries.push_back(file("d/s" + std::to_string(i % race_directories) + "/f" + std::to_string(i),
                               "data " + std::to_string(i)));
    return entries;
}

// The only messages a run may give while d keeps changing: entries skipped
// because d was a link out when they were looked up, then at most one
// failure that ends the run. A file whose directory entry was skipped finds
// no directory. With renames, d may also be missing when a directory entry
// looks it up, or be a directory the tool made in the gap, without sK: the
// entry then finds no directory where it made one (File exists).
bool acceptable_race_messages(Swap swap, const std::string& err, int status, std::string& why)
{
    static const std::regex skipped(R"(Skipping d/s\d+(/f\d+)? \(leads outside through a link\))");
    static const std::regex stopping_exchange(R"(Could not open d/s\d+/f\d+ \(No such file or directory\))");
    static const std::regex stopping_renames(R"(Could not open d/s\d+/f\d+ \(No such file or directory\))"
                                             R"(|Could not create d/s\d+ \((File exists|No such file or directory)\))");
    const std::regex& stopping = swap == Swap::exchange ? stopping_exchange : stopping_renames;
    std::istringstream lines(err);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
        all.push_back(line);
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (std::regex_match(all[k], skipped))
            continue;
        if (k + 1 == all.size() && std::regex_match(all[k], stopping))
            continue;
        why = "unexpected message: " + all[k];
        return false;
    }
    if (status != (all.empty() ? 0 : 255)) {
        why = "status " + std::to_string(status) + " with " + std::to_string(all.size()) + " messages";
        return false;
    }
    return true;
}

class ContainmentRace : public testing::TestWithParam<Lookup> {};

TEST_P(ContainmentRace, DirectoryTurningIntoALinkOutLetsNothingOut)
{
    if (GetParam() == Lookup::kernel && !kernel_lookup_available())
        GTEST_SKIP() << "openat2 is not available here";
    const std::vector<TestEntry> entries = race_entries();
    const std::string archive = build_archive(entries);
    const Tree outside_after = {{"out/", ""}, {"outside/", ""}, {"secret", "secret outside"}};
    const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    long swaps = 0;
    int runs_with_skips = 0;
    int rounds = 0;
    // Runs with renames mostly end after a few entries, when d is missing;
    // so there are many short rounds of them besides the long exchange runs.
    for (; rounds < 100 && (rounds < 4 || std::chrono::steady_clock::now() < budget); ++rounds) {
        const Swap swap = rounds % 2 == 0 ? Swap::exchange : Swap::renames;
        const std::string target = rounds % 4 < 2 ? "../outside" : "{PARENT}/outside";
        SCOPED_TRACE("round " + std::to_string(rounds));
        Swapper swapper;
        ToolOptions options;
        options.openat2_error = GetParam() == Lookup::walk_enosys ? ENOSYS : 0;
        options.time_limit_seconds = 60;
        auto runner = [&](const std::string& folder) {
            UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            swapper.folder = folder_fd.fd;
            swapper.swap = swap;
            swapper.target = expand(target, folder);
            std::thread helper(swap_until_stopped, std::ref(swapper));
            RunResult result = run_tool_with(TARVOK_BINARY, {"../in.arc"}, folder, options);
            swapper.stop = true;
            helper.join();
            return result;
        };
        Extraction run = extract_by(runner, entries, [&](const std::string& folder) {
            make_thing(folder + "/..", a_dir("outside"));
            make_thing(folder + "/..", a_file("secret", "secret outside"));
            make_thing(folder, a_dir("d"));
            if (swap == Swap::exchange)
                make_thing(folder, a_link("d.link", expand(target, folder)));
        });
        ASSERT_EQ(swapper.failure, "");
        swaps += swapper.swaps;
        Tree outside = run.outside;
        ASSERT_TRUE(outside["in.arc"] == archive) << "the archive changed";
        outside.erase("in.arc");
        ASSERT_EQ(outside, outside_after);
        std::string why;
        ASSERT_TRUE(acceptable_race_messages(swap, run.result.err, run.result.status, why)) << why;
        if (run.result.err.find("Skipping") != std::string::npos)
            ++runs_with_skips;
        // Whatever directory a file ended up in, it holds its own data, and
        // the only links are the helper's.
        for (const auto& [name, contents] : run.tree) {
            if (name.back() == '@') {
                EXPECT_TRUE(name == "d@" || name == "d.link@") << name;
                continue;
            }
            if (name.back() == '/')
                continue;
            const std::string base = name.substr(name.rfind('/') + 1);
            ASSERT_EQ(base[0], 'f') << name;
            EXPECT_EQ(contents, "data " + base.substr(1)) << name;
        }
    }
    EXPECT_GT(swaps, 0) << "the helper never swapped d";
    std::printf("%d rounds, %ld swaps, %d runs with entries skipped\n", rounds, swaps, runs_with_skips);
}

INSTANTIATE_TEST_SUITE_P(Lookups, ContainmentRace, testing::Values(Lookup::kernel, Lookup::walk_enosys),
                         [](const testing::TestParamInfo<Lookup>& param_info) { return lookup_name(param_info.param); });

}  // namespace
