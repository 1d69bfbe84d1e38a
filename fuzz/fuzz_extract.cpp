// Fuzz target: a whole run of the tool over a folder laid out from the input,
// once with the entries handled one after another and once on worker threads.
//
// The input's leading bytes choose how the run resolves paths (the kernel's
// lookup or the walk), how many worker threads the parallel run has, and
// what the folder holds before the run: directories, files, hard links to a
// file outside, a named pipe, and symbolic links inside and outside, to files
// and directories, dangling and looping (see layout.h); the rest is the
// archive. The archive is written beside a fresh parent folder, each run
// happens in a fresh folder inside that parent, and the parent holds the
// outside targets. The parallel run gets a parent and folder laid out anew,
// under the same paths, exactly as the first.
//
// Properties of each of the two runs, after every input:
//  - the run ends (a watchdog aborts one that blocks, on a pipe or anywhere);
//  - the status is 0 or -1, no descriptor is left open and no thread is left
//    running once run() has returned;
//  - nothing outside the folder changed: every file's bytes and mode, every
//    link's target, every directory's listing, from the parent's parent down;
//  - no link of the layout was written through: each is unchanged or has
//    given way to a regular file holding the output of one of the entries;
//  - the folder is exactly what the model (oracle.h) makes of the layout and
//    the archive: every directory, file, link and pipe, modes, link counts,
//    which names share a file, and bytes; a refused archive changes nothing;
//  - the messages are exactly the model's (for a refused archive: a single
//    "Invalid archive" line), whole lines of the known kinds without control
//    characters, and empty exactly when the status is 0;
//  - a complete run repeated over its own output does what the model says
//    for that folder; without a layout it succeeds and leaves the same tree.
//
// Then each way runs once more over a fresh layout, interrupted by SIGINT,
// SIGTERM or SIGHUP just before an entry is handed on, the entry and the
// signal chosen by a hash of the input: the run returns -1 with the signal
// recorded (unless it had stopped on a failure before that entry), nothing
// outside changed, and the folder and the messages are exactly the model's
// for the entries before some entry k: one after another k is the chosen
// entry, on workers any entry up to it (what was in flight is undone).
//
// And between them: the run on worker threads ends exactly as the run one
// after another does, the repeated run included: the same status, the same
// messages byte for byte, the same folder (every path, kind, mode, link
// count, which names share a file, every byte, link targets) and the same
// outside (link counts included, so a hard link to the outside file is
// replaced in both or in neither).

#include "layout.h"
#include "main/run.h"
#include "oracle.h"
#include "system/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Sanitizer builds provide this; reports then bypass the captured stream.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace fs = std::filesystem;

namespace {

struct Place {
    std::string base;      // holds the archive and the parent folder
    std::string archive;   // base/input.arc
    std::string parent;    // base/run, holds the outside targets
    std::string work;      // base/run/work, the run's current directory
    int home = -1;         // the directory to return to
    unsigned umask = 0;
};

char base_for_exit[4096];

// Removes the fuzzer's folder when the process ends normally; a crash leaves
// it behind for inspection.
void remove_base()
{
    std::error_code ignored;
    fs::remove_all(base_for_exit, ignored);
}

// A run that has not returned this long after it began is taken to hang.
constexpr auto run_limit = std::chrono::seconds(5);

// Steady-clock time by which the current run must have returned; 0 while no
// run is going on.
std::atomic<std::int64_t> run_deadline{0};
int watchdog_fd = -1;

std::int64_t now_ticks()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

void watch_runs()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::int64_t deadline = run_deadline.load();
        if (deadline != 0 && now_ticks() > deadline) {
            static const char text[] = "fuzz_extract: property violated: the run did not end (blocked)\n";
            (void)!::write(watchdog_fd, text, sizeof text - 1);
            std::abort();
        }
    }
}

Place& place()
{
    static Place where = [] {
        Place p;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvok-fuzz-XXXXXX";
        FUZZ_REQUIRE(::mkdtemp(pattern.data()) != nullptr);
        p.base = pattern;
        p.archive = p.base + "/input.arc";
        p.parent = p.base + "/run";
        p.work = p.parent + "/work";
        p.home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        FUZZ_REQUIRE(p.home >= 0);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        p.umask = static_cast<unsigned>(mask);
        FUZZ_REQUIRE(p.base.size() < sizeof base_for_exit);
        std::memcpy(base_for_exit, p.base.c_str(), p.base.size() + 1);
        std::atexit(remove_base);
        // The interrupted runs raise these; one ignored since the process
        // began (a test runner started in the background) would be lost.
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction action {};
            FUZZ_REQUIRE(::sigaction(signal, nullptr, &action) == 0);
            if (action.sa_handler == SIG_IGN)
                std::signal(signal, SIG_DFL);
        }
        watchdog_fd = ::dup(2);
        FUZZ_REQUIRE(watchdog_fd >= 0);
        std::thread(watch_runs).detach();
        return p;
    }();
    return where;
}

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    FUZZ_REQUIRE(dir != nullptr);
    while (dirent* item = ::readdir(dir)) {
        std::string name = item->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    ::closedir(dir);
    return names;
}

int entries_in(const char* folder)
{
    int count = 0;
    for (const auto& item : fs::directory_iterator(folder)) {
        (void)item;
        ++count;
    }
    return count;
}

int open_descriptors()
{
    return entries_in("/proc/self/fd");
}

// Threads of this process once they have come down to expected: a thread
// that has been joined may still be listed for a moment while the kernel
// finishes its exit, so the count is taken again; one left running stays,
// and after a generous while the count is returned as it is.
int settled_threads(int expected)
{
    int count = entries_in("/proc/self/task");
    for (int attempt = 0; attempt < 500 && count > expected; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = entries_in("/proc/self/task");
    }
    return count;
}

std::string read_file(const std::string& path)
{
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    FUZZ_REQUIRE(fd >= 0);
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        FUZZ_REQUIRE(got >= 0);
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

std::string read_link(const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    FUZZ_REQUIRE(length >= 0 && static_cast<std::size_t>(length) < sizeof target);
    return std::string(target, static_cast<std::size_t>(length));
}

// Everything below folder as the model's inodes: names of one file share a
// node. Nothing is opened but regular files, so a pipe never blocks the scan;
// a socket or device node violates a property (nothing makes one).
void scan_into(oracle::Folder& model, std::size_t node, const std::string& folder,
               std::map<std::pair<dev_t, ino_t>, std::size_t>& files)
{
    for (const std::string& name : names_in(folder)) {
        const std::string path = folder + "/" + name;
        struct stat info;
        FUZZ_REQUIRE(::lstat(path.c_str(), &info) == 0);
        oracle::Node item;
        item.mode = static_cast<unsigned>(info.st_mode & 07777);
        item.links = static_cast<unsigned>(info.st_nlink);
        if (S_ISREG(info.st_mode)) {
            const auto known = files.find({info.st_dev, info.st_ino});
            if (known != files.end()) {
                model.nodes[node].children[name] = known->second;
                continue;
            }
            item.kind = oracle::Node::file;
            item.bytes = read_file(path);
        } else if (S_ISDIR(info.st_mode)) {
            item.kind = oracle::Node::directory;
        } else if (S_ISLNK(info.st_mode)) {
            item.kind = oracle::Node::link;
            item.target = read_link(path);
        } else {
            FUZZ_REQUIRE(S_ISFIFO(info.st_mode));
            item.kind = oracle::Node::pipe;
        }
        model.nodes.push_back(std::move(item));
        const std::size_t index = model.nodes.size() - 1;
        model.nodes[node].children[name] = index;
        if (S_ISREG(info.st_mode))
            files[{info.st_dev, info.st_ino}] = index;
        if (S_ISDIR(info.st_mode))
            scan_into(model, index, path, files);
    }
}

oracle::Folder scan(const std::string& folder)
{
    oracle::Folder model;
    struct stat info;
    FUZZ_REQUIRE(::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
    model.nodes[0].mode = static_cast<unsigned>(info.st_mode & 07777);
    std::map<std::pair<dev_t, ino_t>, std::size_t> files;
    scan_into(model, 0, folder, files);
    return model;
}

// One line of text per path: kind, mode, and a directory's nothing more, a
// file's link count (with_links), the first path naming the same file, and
// bytes, a link's target. skip names a path whose contents are left out.
void describe_into(const oracle::Folder& model, std::size_t node, const std::string& prefix, bool with_links,
                   const std::string& skip, std::map<std::size_t, std::string>& first,
                   std::map<std::string, std::string>& out)
{
    for (const auto& [name, index] : model.nodes[node].children) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        const oracle::Node& item = model.nodes[index];
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o ", item.mode);
        std::string text = mode;
        switch (item.kind) {
        case oracle::Node::directory:
            out[path] = "directory " + text;
            if (path != skip)
                describe_into(model, index, path, with_links, skip, first, out);
            break;
        case oracle::Node::file: {
            const auto seen = first.emplace(index, path).first;
            out[path] = "file " + text + (with_links ? std::to_string(item.links) : std::string()) +
                        " first named " + seen->second + ": " + item.bytes;
            break;
        }
        case oracle::Node::link:
            out[path] = "link -> " + item.target;
            break;
        case oracle::Node::pipe:
            out[path] = "pipe " + text;
            break;
        }
    }
}

std::map<std::string, std::string> describe(const oracle::Folder& model, bool with_links = true,
                                            const std::string& skip = {})
{
    std::map<std::size_t, std::string> first;
    std::map<std::string, std::string> out;
    describe_into(model, 0, "", with_links, skip, first, out);
    return out;
}

// What lies outside the folder: the archive, the parent and its targets, the
// folder's own entry. Link counts are left out: the run may rightly remove
// the folder's name of "shared".
std::map<std::string, std::string> outside(const Place& p)
{
    return describe(scan(p.base), false, "run/work");
}

void make_outside(const Place& p)
{
    FUZZ_REQUIRE(::mkdir(p.parent.c_str(), 0755) == 0);
    FUZZ_REQUIRE(::mkdir((p.parent + "/out").c_str(), 0755) == 0);
    FUZZ_REQUIRE(::mkdir((p.parent + "/out/d").c_str(), 0755) == 0);
    for (const char* name : {"out/f", "secret", "shared"}) {
        const std::string text = std::string("outside file ") + name + ", which no run may change\n";
        int fd = ::open((p.parent + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        FUZZ_REQUIRE(fd >= 0);
        write_all(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        FUZZ_REQUIRE(::close(fd) == 0);
    }
    FUZZ_REQUIRE(::mkdir(p.work.c_str(), 0755) == 0);
}

bool regular(layout::Kind kind)
{
    return kind == layout::Kind::file || kind == layout::Kind::outside_hard_link ||
           kind == layout::Kind::inside_hard_link;
}

// Makes the layout's items in the folder, by paths whose every directory is
// one the layout made, so nothing is made through a link.
void make_layout(const Place& p, const std::vector<layout::Item>& items)
{
    std::map<std::string, layout::Kind> made;
    for (const layout::Item& item : items) {
        const std::string name(item.name);
        if (made.count(name) != 0)
            continue;
        bool blocked = false;
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            const std::string above = name.substr(0, slash);
            const auto found = made.find(above);
            if (found == made.end()) {
                FUZZ_REQUIRE(::mkdir((p.work + "/" + above).c_str(), 0700) == 0);
                made[above] = layout::Kind::directory;
            } else if (found->second != layout::Kind::directory) {
                blocked = true;
                break;
            }
        }
        if (blocked)
            continue;
        const std::string path = p.work + "/" + name;
        switch (item.kind) {
        case layout::Kind::directory:
            FUZZ_REQUIRE(::mkdir(path.c_str(), 0700) == 0);
            break;
        case layout::Kind::file: {
            const std::string text = "layout file " + name + ", longer than most entries\n";
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            FUZZ_REQUIRE(fd >= 0);
            write_all(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
            FUZZ_REQUIRE(::close(fd) == 0);
            break;
        }
        case layout::Kind::outside_hard_link:
            FUZZ_REQUIRE(::link((p.parent + "/shared").c_str(), path.c_str()) == 0);
            break;
        case layout::Kind::inside_hard_link: {
            const auto f = made.find("f");
            if (f == made.end() || !regular(f->second))
                continue;
            FUZZ_REQUIRE(::link((p.work + "/f").c_str(), path.c_str()) == 0);
            break;
        }
        case layout::Kind::pipe:
            FUZZ_REQUIRE(::mkfifo(path.c_str(), 0600) == 0);
            break;
        default:
            FUZZ_REQUIRE(layout::is_link(item.kind));
            FUZZ_REQUIRE(::symlink(layout::link_target(item.kind, item.name, p.parent, p.work).c_str(), path.c_str()) == 0);
            break;
        }
        made[name] = item.kind;
    }
}

// The node a path names, links not followed; 0 (the folder) when nothing has
// the name.
std::size_t node_at(const oracle::Folder& model, const std::string& path)
{
    std::size_t node = 0;
    for (std::string_view part : oracle::components(path)) {
        const auto found = model.nodes[node].children.find(std::string(part));
        if (found == model.nodes[node].children.end())
            return 0;
        node = found->second;
    }
    return node;
}

// Every link of the layout is still the same link, or a regular file with
// one name holding what one of the archive's file entries makes.
void check_links_kept(const oracle::Folder& before, const oracle::Folder& after,
                      const std::set<std::string>& outputs)
{
    for (const auto& [path, text] : describe(before)) {
        if (text.rfind("link ", 0) != 0)
            continue;
        const std::size_t node = node_at(after, path);
        FUZZ_REQUIRE(node != 0);
        const oracle::Node& now = after.nodes[node];
        if (now.kind == oracle::Node::link) {
            FUZZ_REQUIRE(now.target == before.nodes[node_at(before, path)].target);
        } else {
            FUZZ_REQUIRE(now.kind == oracle::Node::file && now.links == 1);
            FUZZ_REQUIRE(outputs.count(now.bytes) != 0);
        }
    }
}

std::string contents_of(int fd)
{
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        FUZZ_REQUIRE(got >= 0);
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        FUZZ_REQUIRE(end != std::string::npos);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The form every run's messages must have, whatever the model says.
void check_message_form(const std::string& text, int status, const oracle::Archive& model, const std::string& archive)
{
    if ((status == 0) != text.empty())
        std::fprintf(stderr, "fuzz_extract: status %d with messages:\n%s", status, text.c_str());
    FUZZ_REQUIRE((status == 0) == text.empty());
    if (text.empty())
        return;
    FUZZ_REQUIRE(text.back() == '\n');
    const std::vector<std::string> lines = lines_of(text);
    if (!model.valid) {
        FUZZ_REQUIRE(lines.size() == 1);
        FUZZ_REQUIRE(starts_with(lines[0], "Invalid archive " + archive + " ("));
        FUZZ_REQUIRE(lines[0].back() == ')');
        return;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        for (char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            FUZZ_REQUIRE(byte >= 0x20 && byte != 0x7f);
        }
        const bool skipping = starts_with(line, "Skipping ");
        const bool stop = starts_with(line, "Could not open ") || starts_with(line, "Could not create ") ||
                          starts_with(line, "Could not write ") || starts_with(line, "Could not read ") ||
                          line == "Out of memory";
        FUZZ_REQUIRE(skipping || stop);
        FUZZ_REQUIRE(line == "Out of memory" || line.back() == ')');
        // The run stops at the first failure: nothing is said after it.
        if (stop)
            FUZZ_REQUIRE(i + 1 == lines.size());
    }
}

// Prints both sides of a mismatch before the property aborts, so a finding
// says what differs.
void show_difference(const std::vector<std::string>& expected, const std::vector<std::string>& got)
{
    for (const std::string& line : expected)
        std::fprintf(stderr, "expected: %s\n", line.c_str());
    for (const std::string& line : got)
        std::fprintf(stderr, "got:      %s\n", line.c_str());
}

std::vector<std::string> as_lines(const std::map<std::string, std::string>& tree)
{
    std::vector<std::string> lines;
    for (const auto& [path, text] : tree)
        lines.push_back(path + " = " + text);
    return lines;
}

struct RunResult {
    int status = 0;
    std::string messages;
    int interruption = 0;   // the signal the run recorded
};

// Where a run is interrupted: signal is raised just before the entry at
// index position is handed on.
struct Interruption {
    std::uint64_t position = 0;
    int signal = 0;
    bool raised = false;
};

void interrupt_here(void* context, std::uint64_t entry)
{
    Interruption& point = *static_cast<Interruption*>(context);
    if (entry == point.position && !point.raised) {
        point.raised = true;
        FUZZ_REQUIRE(std::raise(point.signal) == 0);
    }
}

// What one run ended with, as the two runs of an input must agree on it.
struct Outcome {
    int status = 0;
    std::string messages;
    std::map<std::string, std::string> tree;      // the folder after the run
    std::map<std::string, std::string> around;    // everything outside it, link counts included
};

// Runs the tool in the folder with the given number of worker threads (0:
// one entry after another on this thread), when directory_handles is not
// 0 a directory cache of that many handles, and interrupted as interrupt
// says when it is given.
RunResult run_in_folder(Place& p, const layout::Input& input, int workers, int directory_handles,
                        Interruption* interrupt = nullptr)
{
    // Standard error goes to a memory file while the tool runs.
    static const bool reports_elsewhere = [] {
        if (__sanitizer_set_report_fd != nullptr)
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(::dup(2))));
        return true;
    }();
    (void)reports_elsewhere;
    const int saved_stderr = ::dup(2);
    const int captured = ::memfd_create("fuzz-extract-stderr", MFD_CLOEXEC);
    FUZZ_REQUIRE(saved_stderr >= 0 && captured >= 0);
    std::fflush(stderr);
    FUZZ_REQUIRE(::dup2(captured, 2) == 2);

    const int descriptors = open_descriptors();
    const int threads = entries_in("/proc/self/task");
    const bool entered = ::chdir(p.work.c_str()) == 0;
    std::string program = "tarvok";
    std::string archive = p.archive;
    char* argv[] = {program.data(), archive.data(), nullptr};
    RunSettings settings;
    settings.resolution = input.walk ? Resolution::walk : Resolution::kernel;
    settings.workers = workers;
    settings.directory_handles = directory_handles;
    if (interrupt != nullptr) {
        settings.before_entry = interrupt_here;
        settings.before_entry_context = interrupt;
    }
    run_deadline.store(now_ticks() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(run_limit).count());
    RunResult result;
    result.status = entered ? run(2, argv, settings) : 0;
    result.interruption = sys::interruption();
    run_deadline.store(0);
    const bool returned = ::fchdir(p.home) == 0;
    const int descriptors_after = open_descriptors();
    const int threads_after = settled_threads(threads);

    std::fflush(stderr);
    FUZZ_REQUIRE(::dup2(saved_stderr, 2) == 2);
    ::close(saved_stderr);
    result.messages = contents_of(captured);
    ::close(captured);

    FUZZ_REQUIRE(entered && returned);
    FUZZ_REQUIRE(result.status == 0 || result.status == -1);
    FUZZ_REQUIRE(descriptors_after == descriptors);
    if (threads_after != threads)
        std::fprintf(stderr, "threads before the run: %d, after: %d (%d workers)\n", threads, threads_after, workers);
    FUZZ_REQUIRE(threads_after == threads);
    return result;
}

// Runs the tool over the folder and checks everything against the model,
// which it brings up to date. Returns what the run ended with.
Outcome check_run(Place& p, const layout::Input& input, const oracle::Archive& archive, oracle::Folder& model,
                  int workers, int directory_handles)
{
    const oracle::Folder before = scan(p.work);
    const std::map<std::string, std::string> outside_before = outside(p);
    const RunResult result = run_in_folder(p, input, workers, directory_handles);

    const std::map<std::string, std::string> outside_after = outside(p);
    if (outside_after != outside_before)
        show_difference(as_lines(outside_before), as_lines(outside_after));
    FUZZ_REQUIRE(outside_after == outside_before);

    const oracle::Folder after = scan(p.work);
    std::set<std::string> outputs;
    if (archive.valid) {
        for (const oracle::Entry& entry : archive.entries) {
            std::string name, bytes;
            oracle::model_output(input.archive, entry, name, bytes);
            outputs.insert(bytes);
        }
    }
    check_links_kept(before, after, outputs);
    check_message_form(result.messages, result.status, archive, p.archive);

    oracle::RunOutcome expected;
    expected.status = -1;
    if (archive.valid)
        expected = oracle::model_run(model, input.archive, archive, p.umask);
    const std::vector<std::string> got = lines_of(result.messages);
    if (archive.valid && (got != expected.messages || result.status != expected.status)) {
        std::fprintf(stderr, "messages and status of the model (expected) and of the run with %d workers (got):\n",
                     workers);
        show_difference(expected.messages, got);
    }
    FUZZ_REQUIRE(result.status == expected.status);
    if (archive.valid)
        FUZZ_REQUIRE(got == expected.messages);
    const std::map<std::string, std::string> tree = describe(after);
    const std::map<std::string, std::string> wanted = describe(model);
    if (tree != wanted) {
        std::fprintf(stderr, "folder of the model (expected) and of the run with %d workers (got):\n", workers);
        show_difference(as_lines(wanted), as_lines(tree));
    }
    FUZZ_REQUIRE(tree == wanted);

    Outcome outcome;
    outcome.status = result.status;
    outcome.messages = result.messages;
    outcome.tree = tree;
    outcome.around = describe(scan(p.base), true, "run/work");
    return outcome;
}

// Both runs of one way of handling the entries: the first over a fresh
// layout, and when that completes, the same archive again over its output.
struct Pass {
    Outcome first;
    bool repeated = false;
    Outcome again;
};

Pass check_pass(Place& p, const layout::Input& input, const oracle::Archive& archive, int workers,
                int directory_handles = 0)
{
    make_outside(p);
    make_layout(p, input.items);
    oracle::Folder model = scan(p.work);
    Pass pass;
    pass.first = check_run(p, input, archive, model, workers, directory_handles);
    if (pass.first.status == 0) {
        // The same archive again over what it made: the model says what that
        // gives (a link the first run replaced is a file now); without a
        // layout, it succeeds and changes nothing.
        pass.repeated = true;
        pass.again = check_run(p, input, archive, model, workers, directory_handles);
        if (input.items.empty()) {
            FUZZ_REQUIRE(pass.again.status == 0);
            FUZZ_REQUIRE(pass.again.tree == pass.first.tree);
        }
    }
    std::error_code ignored;
    fs::remove_all(p.parent, ignored);
    FUZZ_REQUIRE(!fs::exists(p.parent));
    return pass;
}

// A run interrupted before the entry the input chooses leaves what the
// model makes of the entries before some entry k and says what the model
// says for them: k is that entry one after another, at most that entry on
// workers.
void check_interrupted(Place& p, const layout::Input& input, const oracle::Archive& archive, int workers)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < input.archive_size; ++i)
        hash = (hash ^ input.archive[i]) * 1099511628211ull;
    Interruption point;
    point.position = hash % archive.entries.size();
    constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};
    point.signal = signals[hash / archive.entries.size() % 3];

    make_outside(p);
    make_layout(p, input.items);
    const oracle::Folder start = scan(p.work);
    const std::map<std::string, std::string> outside_before = outside(p);
    const RunResult result = run_in_folder(p, input, workers, 0, &point);
    FUZZ_REQUIRE(outside(p) == outside_before);
    FUZZ_REQUIRE(result.status == -1);
    FUZZ_REQUIRE(result.interruption == (point.raised ? point.signal : 0));

    const std::map<std::string, std::string> tree = describe(scan(p.work));
    const std::vector<std::string> got = lines_of(result.messages);
    const std::size_t last = static_cast<std::size_t>(point.position);
    bool matched = false;
    std::vector<std::string> wanted;
    for (std::size_t k = workers == 0 ? last : 0; k <= last && !matched; ++k) {
        oracle::Folder model = start;
        oracle::Archive prefix = archive;
        prefix.entries.resize(k);
        const oracle::RunOutcome expected = oracle::model_run(model, input.archive, prefix, p.umask);
        matched = expected.messages == got && describe(model) == tree;
        if (k == last && !matched)
            wanted = as_lines(describe(model));
    }
    if (!matched) {
        std::fprintf(stderr, "interrupted before entry %zu with %d workers: the folder is no prefix's; the "
                             "model's for the entries before it (expected) and the run's (got):\n",
                     last, workers);
        show_difference(wanted, as_lines(tree));
    }
    FUZZ_REQUIRE(matched);
    std::error_code ignored;
    fs::remove_all(p.parent, ignored);
    FUZZ_REQUIRE(!fs::exists(p.parent));
}

// The run on worker threads must end exactly as the one after another.
void require_same(const Outcome& alone, const Outcome& parallel, unsigned workers, const char* which)
{
    const bool same_status = alone.status == parallel.status;
    const bool same_messages = alone.messages == parallel.messages;
    const bool same_tree = alone.tree == parallel.tree;
    const bool same_around = alone.around == parallel.around;
    if (same_status && same_messages && same_tree && same_around)
        return;
    std::fprintf(stderr, "%s run: one after another (expected) and with %u workers (got) differ\n", which, workers);
    if (!same_status)
        std::fprintf(stderr, "status: expected %d, got %d\n", alone.status, parallel.status);
    if (!same_messages)
        show_difference(lines_of(alone.messages), lines_of(parallel.messages));
    if (!same_tree)
        show_difference(as_lines(alone.tree), as_lines(parallel.tree));
    if (!same_around)
        show_difference(as_lines(alone.around), as_lines(parallel.around));
    FUZZ_REQUIRE(same_status);
    FUZZ_REQUIRE(same_messages);
    FUZZ_REQUIRE(same_tree);
    FUZZ_REQUIRE(same_around);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Place& p = place();
    const layout::Input input = layout::decode(data, size);
    {
        int fd = ::open(p.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        FUZZ_REQUIRE(fd >= 0);
        write_all(fd, input.archive, input.archive_size);
        FUZZ_REQUIRE(::close(fd) == 0);
    }
    const oracle::Archive archive = oracle::model_archive(input.archive, input.archive_size);
    const Pass alone = check_pass(p, input, archive, 0);
    const Pass parallel = check_pass(p, input, archive, static_cast<int>(input.workers));
    require_same(alone.first, parallel.first, input.workers, "first");
    FUZZ_REQUIRE(alone.repeated == parallel.repeated);
    if (alone.repeated)
        require_same(alone.again, parallel.again, input.workers, "repeated");
    // And with a directory cache of 1 to 4 handles, one after another or on
    // the input's workers, as the input's size picks: evictions, and jobs
    // that keep every handle busy, change nothing either.
    const int handles = 1 + static_cast<int>(size % 4);
    const unsigned small_workers = (size / 4) % 2 != 0 ? input.workers : 0;
    const Pass small = check_pass(p, input, archive, static_cast<int>(small_workers), handles);
    require_same(alone.first, small.first, small_workers, "first, small directory cache");
    FUZZ_REQUIRE(alone.repeated == small.repeated);
    if (alone.repeated)
        require_same(alone.again, small.again, small_workers, "repeated, small directory cache");
    if (archive.valid && !archive.entries.empty()) {
        check_interrupted(p, input, archive, 0);
        check_interrupted(p, input, archive, static_cast<int>(input.workers));
    }
    return 0;
}
