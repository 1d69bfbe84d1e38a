// Interrupting a run: SIGINT, SIGTERM or SIGHUP at a chosen point of a run
// over 4,000 small files in 8 directories, with a 64 MiB file and a 4 MiB
// image among them, on one processor (no workers) and on all of them. The
// signal comes from signal_at.so inside the call that reaches the point (a
// read of the entry's data, or the failure's message), so each case hits its
// point in every run. Whatever the point, the run must die by that signal
// with no message of its own, and leave a prefix of the index: entries 1..k
// complete, nothing of k+1.. present, no partly written file and no
// temporary name.

#include "fault_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned directory_count = 8;
constexpr unsigned file_count = 4000;
constexpr std::size_t large_size = 64 << 20;

struct Shape {
    std::vector<TestEntry> entries;
    std::size_t middle = 0;       // the 2,000th small file
    std::size_t unreadable = 0;   // a small file whose data cannot be read
    std::size_t late = 0;         // a small file well after the middle
    std::size_t large = 0;
    std::size_t image = 0;
};

std::string file_name(unsigned n)
{
    char text[32];
    std::snprintf(text, sizeof text, "d%u/f%04u.bin", n % directory_count, n);
    return text;
}

const Shape& shape()
{
    static const Shape made = [] {
        Shape s;
        s.entries.push_back(file("first.bin", contents('a', 64 << 10)));
        for (unsigned d = 0; d < directory_count; ++d) {
            char name[16];
            std::snprintf(name, sizeof name, "d%u", d);
            s.entries.push_back(dir(name));
        }
        for (unsigned n = 0; n < file_count; ++n) {
            if (n == 2000)
                s.middle = s.entries.size();
            if (n == 2200)
                s.late = s.entries.size();
            if (n == 2500)
                s.unreadable = s.entries.size();
            if (n == 3000) {
                s.large = s.entries.size();
                s.entries.push_back(file("big.bin", contents('L', large_size)));
            }
            if (n == 3500) {
                s.image = s.entries.size();
                s.entries.push_back(file("pic.raw", bgra_image(1024, 1024, 'p')));
            }
            s.entries.push_back(file(file_name(n), contents(static_cast<char>(n), 1024 + n * 37 % 2048)));
        }
        return s;
    }();
    return made;
}

// How many entries from the first on have their output in the tree.
std::size_t leading_present(const std::vector<TestEntry>& entries, const Tree& tree)
{
    std::size_t count = 0;
    while (count < entries.size()) {
        const TestEntry& entry = entries[count];
        if (tree.count(entry.directory ? entry.name + "/" : output_name(entry)) == 0)
            break;
        ++count;
    }
    return count;
}

// The last component of a path of the tree ("a/b/" and "a/b" give "b").
std::string final_component(const std::string& path)
{
    const std::string bare = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    return bare.substr(bare.rfind('/') + 1);
}

std::string temporary_names(const Tree& tree)
{
    std::string found;
    for (const auto& [path, bytes] : tree)
        if (final_component(path).rfind(".tarvok-", 0) == 0)
            found += path + "\n";
    return found;
}

// The tool under signal_at.so with the given rules, on the first processor
// only (so with no workers) or on all this test may use.
std::vector<std::string> launch(bool one_processor, const std::string& rules)
{
    std::vector<std::string> prefix;
    if (one_processor)
        prefix = {TARVOK_TASKSET, "-c", std::to_string(usable_cpus().at(0))};
    prefix.insert(prefix.end(), {"/usr/bin/env", "LD_PRELOAD=" TARVOK_PRELOAD_FIRST TARVOK_SIGNAL_AT,
                                 "TARVOK_SIGNAL_AT=" + rules});
    return prefix;
}

enum class Point { first_entry, middle, large_copy, image, undo_after_failure };

const char* point_name(Point point)
{
    switch (point) {
    case Point::first_entry: return "FirstEntry";
    case Point::middle: return "MiddleOf4000";
    case Point::large_copy: return "LargeCopy";
    case Point::image: return "Image";
    case Point::undo_after_failure: return "UndoAfterFailure";
    }
    return "";
}

const char* signal_name(int signal)
{
    return signal == SIGINT ? "INT" : signal == SIGTERM ? "TERM" : "HUP";
}

using Case = std::tuple<int, Point, bool>;   // signal, point, one processor

std::string case_name(const testing::TestParamInfo<Case>& test)
{
    std::string name = signal_name(std::get<0>(test.param));
    name += '_';
    name += point_name(std::get<1>(test.param));
    name += std::get<2>(test.param) ? "_NoWorkers" : "_Workers";
    return name;
}

std::string signal_case_name(const testing::TestParamInfo<int>& test)
{
    return signal_name(test.param);
}

class Interrupt : public testing::TestWithParam<Case> {};

TEST_P(Interrupt, LeavesAPrefixOfTheIndexAndDiesByTheSignal)
{
    const auto [signal, point, one_processor] = GetParam();
    if (!one_processor && usable_cpus().size() < 2)
        GTEST_SKIP() << "workers need two processors";
    const Shape& s = shape();
    const std::string sig = std::to_string(signal);
    // The entry the signal comes in, and whether that entry can never be
    // complete: its copy is stopped, or its data cannot be read.
    std::size_t position = 0;
    bool stopped_entry = true;
    std::string rules;
    switch (point) {
    case Point::first_entry:
    case Point::middle:
        position = point == Point::first_entry ? 0 : s.middle;
        stopped_entry = false;   // written from memory in one piece once read
        rules = "read@" + std::to_string(data_offset(s.entries, position)) + ":" + sig;
        break;
    case Point::large_copy:
        position = s.large;
        rules = "read@" + std::to_string(data_offset(s.entries, position) + (24 << 20)) + ":" + sig;
        break;
    case Point::image:
        position = s.image;
        rules = "read@" + std::to_string(data_offset(s.entries, position) + (2 << 20)) + ":" + sig;
        break;
    case Point::undo_after_failure:
        position = s.unreadable;
        rules = "unreadable@" + std::to_string(data_offset(s.entries, position) + 100) + ":0,message:" + sig;
        break;
    }
    const Outcome outcome = run_under(launch(one_processor, rules), s.entries);

    EXPECT_EQ(outcome.result.status, -signal) << outcome.result.err;
    if (point == Point::undo_after_failure)
        EXPECT_EQ(outcome.result.err, "Could not read ../in.arc (Input/output error)\n");
    else
        EXPECT_EQ(outcome.result.err, "");
    EXPECT_EQ(temporary_names(outcome.tree), "");
    const std::size_t complete = leading_present(s.entries, outcome.tree);
    EXPECT_LE(complete, stopped_entry ? position : position + 1);
    EXPECT_EQ(tree_differences(expected_tree(s.entries, complete), outcome.tree), "")
        << "the tree is not the first " << complete << " entries";
}

INSTANTIATE_TEST_SUITE_P(
    SignalsPointsWorkers, Interrupt,
    testing::Combine(testing::Values(SIGINT, SIGTERM, SIGHUP),
                     testing::Values(Point::first_entry, Point::middle, Point::large_copy, Point::image,
                                     Point::undo_after_failure),
                     testing::Bool()),
    case_name);

// A second signal while the run undoes what it made for the entries in
// flight ends the process there: the signal comes as the first name is about
// to be removed, and that name stays.
class InterruptTwice : public testing::TestWithParam<int> {};

TEST_P(InterruptTwice, EndsTheUndoAtOnce)
{
    if (usable_cpus().size() < 2)
        GTEST_SKIP() << "workers need two processors";
    const int signal = GetParam();
    const Shape& s = shape();
    const std::string sig = std::to_string(signal);
    // A worker reads the late entry's data and writes its file whole; the
    // run then stops with that file among those in flight.
    const Outcome outcome = run_under(
        launch(false, "read@" + std::to_string(data_offset(s.entries, s.late)) + ":" + sig + ",unlink:" + sig),
        s.entries);

    EXPECT_EQ(outcome.result.status, -signal) << outcome.result.err;
    EXPECT_EQ(outcome.result.err, "");
    std::string removed;
    for (const auto& [point, calls] : outcome.calls)
        if (point.rfind("unlink:", 0) == 0)
            removed = point.substr(7);
    ASSERT_NE(removed, "") << "nothing was to be removed";
    bool stays = false;
    for (const auto& [path, bytes] : outcome.tree)
        stays = stays || final_component(path) == removed;
    EXPECT_TRUE(stays) << removed << " was removed after the second signal";
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTwice, testing::Values(SIGINT, SIGTERM, SIGHUP), signal_case_name);

// Runs that go on to the end, with or without workers:
//  - a signal ignored when the tool starts stays ignored;
//  - a kernel that refuses to link a descriptor by AT_EMPTY_PATH, as older
//    ones do to a process without privilege: the large file and the image,
//    written without a name, are linked into place through /proc instead.
enum class Whole { signal_ignored, empty_path_refused };

using WholeCase = std::tuple<Whole, bool>;   // what happens, one processor

class RunsToTheEnd : public testing::TestWithParam<WholeCase> {};

TEST_P(RunsToTheEnd, WithEveryEntry)
{
    const auto [whole, one_processor] = GetParam();
    if (!one_processor && usable_cpus().size() < 2)
        GTEST_SKIP() << "workers need two processors";
    const Shape& s = shape();
    const std::string sig = std::to_string(SIGINT);
    const std::string rules = whole == Whole::signal_ignored
                                  ? "ignore:" + sig + ",read@" + std::to_string(data_offset(s.entries, s.middle)) + ":" + sig
                                  : "emptylink:" + std::to_string(ENOENT);
    const Outcome outcome = run_under(launch(one_processor, rules), s.entries);
    EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
    EXPECT_EQ(tree_differences(expected_tree(s.entries, s.entries.size()), outcome.tree), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RunsToTheEnd,
                         testing::Combine(testing::Values(Whole::signal_ignored, Whole::empty_path_refused),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<WholeCase>& test) {
                             std::string name = std::get<0>(test.param) == Whole::signal_ignored
                                                    ? "SignalIgnored"
                                                    : "EmptyPathRefused";
                             return name + (std::get<1>(test.param) ? "_NoWorkers" : "_Workers");
                         });

// Standard error a pipe that nobody reads any more: the message of a skipped
// entry is lost, the run goes on, and the status still tells.
TEST(LostMessage, DoesNotStopTheRun)
{
    TempDir temp;
    const std::string folder = temp / "out";
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    const std::vector<TestEntry> entries = {file("../escape", "x"), file("a", "first"), file("b", "second")};
    ASSERT_EQ(write_archive(temp / "in.arc", entries), 0);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As a shell starts it: SIGPIPE at its default action, which ends the process.
        std::signal(SIGPIPE, SIG_DFL);
        if (::dup2(ends[1], 2) == 2 && ::chdir(folder.c_str()) == 0)
            ::execl(TARVOK_BINARY, TARVOK_BINARY, "../in.arc", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ends[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 255);
    EXPECT_EQ(snapshot_tree(folder), (Tree{{"a", "first"}, {"b", "second"}}));
}

}  // namespace
