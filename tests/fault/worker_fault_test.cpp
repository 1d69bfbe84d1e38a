// Failing disks while worker threads extract: an archive of hundreds of
// entries, which the tool spreads over its workers, with a fault tied to one
// entry (its file cannot be created, its data cannot be read, its file
// cannot be written or closed). Whatever the threads do, the run must end as
// handling the entries one after another ends: that entry's message, status
// 255, every earlier entry complete, no file or directory of the entry or of
// any later one. Each case runs with the tool's own choice of threads, on
// two processors (two workers), and on one, where it uses no worker at all
// and is the reference.
//
// The faults come from fiu_nth.so's TARVOK_FAULT_AT rules, which follow an
// entry's file by its name and its data by their place in the archive, so
// they hit the worker's attempt and the retry in order alike.

#include "fault_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sched.h>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr unsigned directory_count = 12;
constexpr unsigned files_per_directory = 40;

// Numbers of the files that are not small (numbered across directories).
constexpr unsigned past_worker_buffer = 70;   // 300 KiB: more than a worker's 256 KiB buffer
constexpr unsigned large_image = 150;         // a 320 x 240 image, also more than a worker's buffer
constexpr unsigned past_both_buffers = 260;   // 1.5 MiB: more than the 1 MiB buffer of the run too
constexpr unsigned small_image = 330;
constexpr unsigned also_past_worker_buffer = 400;   // 700 KiB
constexpr unsigned past_large_copy = 300;   // 17 MiB: copied in pieces, by two threads with workers

std::size_t big_file_size(unsigned n)
{
    switch (n) {
    case past_worker_buffer:
        return 300 << 10;
    case past_both_buffers:
        return 1536 << 10;
    case also_past_worker_buffer:
        return 700 << 10;
    case past_large_copy:
        return 17 << 20;
    }
    return 0;
}

std::string number(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*u", digits, value);
    return text;
}

// The archive: directories d00 .. d11, each followed by its 40 files. Every
// file has a name of its own within the archive (the fault rules find a file
// by its name), and sizes and contents differ from file to file.
struct ManyEntries {
    std::vector<TestEntry> entries;
    std::vector<std::size_t> directories;   // positions of the directory entries
    std::vector<std::size_t> files;         // positions of the file entries, in order
};

ManyEntries build_many_entries()
{
    ManyEntries many;
    for (unsigned d = 0; d < directory_count; ++d) {
        const std::string directory = std::string("d").append(number(d, 2));
        many.directories.push_back(many.entries.size());
        many.entries.push_back(dir(directory));
        for (unsigned k = 0; k < files_per_directory; ++k) {
            const unsigned n = d * files_per_directory + k;
            const char seed = static_cast<char>(n * 7);
            const std::string path = directory + "/";
            TestEntry entry;
            if (const std::size_t size = big_file_size(n); size > 0) {
                entry = file(path + "big" + number(n, 3), contents(seed, size + n));
            } else if (n == large_image) {
                entry = file(path + "img" + number(n, 3) + ".raw", bgra_image(320, 240, seed));
            } else if (n == small_image) {
                entry = file(path + "img" + number(n, 3) + ".raw", bgra_image(24, 16, seed));
            } else {
                entry = file(path + "f" + number(n, 3), contents(seed, 1 + (n * 397) % 3000));
            }
            many.files.push_back(many.entries.size());
            many.entries.push_back(std::move(entry));
        }
    }
    return many;
}

const ManyEntries& many_entries()
{
    static const ManyEntries many = build_many_entries();
    return many;
}

// Where the target entry is.
enum class Place { first, middle, last, large, huge, huge_from_disk, image };

std::size_t position_of(Place place)
{
    const ManyEntries& many = many_entries();
    switch (place) {
    case Place::first:
        return many.files.front();
    case Place::middle:
        return many.files[245];   // a small file halfway, some way after its directory
    case Place::last:
        return many.files.back();
    case Place::large:
        return many.files[past_both_buffers];
    case Place::huge:
    case Place::huge_from_disk:   // the archive read back from the disk
        return many.files[past_large_copy];
    case Place::image:
        return many.files[large_image];
    }
    return 0;
}

const char* place_name(Place place)
{
    const char* const names[] = {"first", "middle", "last", "large", "huge", "huge_from_disk", "image"};
    return names[static_cast<int>(place)];
}

void PrintTo(Place place, std::ostream* out)
{
    *out << place_name(place);
}

std::string final_component(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// How many processors a run gets: 0 leaves the tool the processors this
// test may use, and its own choice of threads; 2 gives it two workers; 1
// none.
using Cpus = int;
const Cpus all_cpus = 0;

bool has_workers(Cpus cpus)
{
    return cpus != 1;
}

// The prefix, run on the first `cpus` of the processors this test may use.
std::vector<std::string> on_cpus(Cpus cpus, const std::vector<std::string>& prefix)
{
    if (cpus == all_cpus)
        return prefix;
    const std::vector<int> usable = usable_cpus();
    std::string list;
    for (int i = 0; i < cpus && i < static_cast<int>(usable.size()); ++i) {
        if (!list.empty())
            list += ',';
        list += std::to_string(usable[static_cast<std::size_t>(i)]);
    }
    std::vector<std::string> launched = {TARVOK_TASKSET, "-c", list};
    launched.insert(launched.end(), prefix.begin(), prefix.end());
    return launched;
}

// Runs with workers need two processors to run on.
#define SKIP_WITHOUT_TWO_PROCESSORS(cpus)                                               \
    do {                                                                                \
        if (has_workers(cpus) && usable_cpus().size() < 2)                              \
            GTEST_SKIP() << "worker threads need two processors, this test may use " \
                         << usable_cpus().size();                                       \
    } while (0)

std::string cpus_name(Cpus cpus)
{
    return cpus == all_cpus ? "own_choice" : std::to_string(cpus) + "_cpus";
}

const std::vector<Cpus> every_cpus = {all_cpus, 2, 1};

std::string cpus_case_name(const testing::TestParamInfo<Cpus>& test)
{
    return cpus_name(test.param);
}

// The run ended as a run one after another that failed at entry stop with
// message: the message alone, status 255, and the tree of the entries before.
void expect_stopped_at(const Outcome& outcome, std::size_t stop, const std::string& message)
{
    EXPECT_EQ(outcome.result.status, 255);
    EXPECT_EQ(outcome.result.err, message);
    EXPECT_EQ(outcome.result.out, "");
    EXPECT_EQ(tree_differences(expected_tree(many_entries().entries, stop), outcome.tree), "");
}

// The premise of the cases below: without a fault the archive comes out
// whole, and files are created on threads other than the run's own exactly
// when the tool has more than one processor.
class WorkerRun : public testing::TestWithParam<Cpus> {};

TEST_P(WorkerRun, ExtractsEverythingAndUsesWorkersOnlyWithProcessorsToSpare)
{
    const Cpus cpus = GetParam();
    SKIP_WITHOUT_TWO_PROCESSORS(cpus);
    const std::vector<TestEntry>& entries = many_entries().entries;
    // From the page cache, and from the disk, where large copies go another way.
    for (const bool from_disk : {false, true}) {
        Outcome outcome = run_under(on_cpus(cpus, fiu_nth({"TARVOK_FAULT_AT="})), entries, {}, from_disk);
        EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
        EXPECT_EQ(outcome.result.err, "");
        EXPECT_EQ(tree_differences(expected_tree(entries, entries.size()), outcome.tree), "") << from_disk;
        ASSERT_EQ(outcome.calls.count("openat/create/off-main"), 1u) << "no counts from fiu_nth.so";
        if (has_workers(cpus))
            EXPECT_GT(outcome.calls["openat/create/off-main"], 0u);
        else
            EXPECT_EQ(outcome.calls["openat/create/off-main"], 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerRun, testing::ValuesIn(every_cpus),
                         cpus_case_name);

// A fault that hits every attempt at one entry.
struct EntryFault {
    const char* call;   // a TARVOK_FAULT_AT call: create, pread, write, close, ftruncate
    int error;
};

void PrintTo(const EntryFault& fault, std::ostream* out)
{
    *out << fault.call << " " << strerrorname_np(fault.error);
}

using EntryFaultCase = std::tuple<EntryFault, Place, Cpus>;

// The rule's CALL:TARGET, naming the entry at position by its file's name
// or its data's place.
std::string fault_target(const EntryFault& fault, std::size_t position)
{
    const TestEntry& entry = many_entries().entries[position];
    if (std::string(fault.call) == "pread")
        return "pread:" + std::to_string(data_offset(many_entries().entries, position)) + "+" +
               std::to_string(entry.data.size());
    return std::string(fault.call) + ":" + final_component(output_name(entry));
}

// The one line a run one after another prints when the fault stops it.
std::string expected_message(const EntryFault& fault, std::size_t position)
{
    const std::string reason = std::string(" (") + std::strerror(fault.error) + ")\n";
    const std::string call = fault.call;
    if (call == "pread")
        return "Could not read ../in.arc" + reason;
    const std::string shown = output_name(many_entries().entries[position]);
    return (call == "create" ? "Could not open " : "Could not write ") + shown + reason;
}

class FailingEntry : public testing::TestWithParam<EntryFaultCase> {};

TEST_P(FailingEntry, EndsAsOneAfterAnother)
{
    const auto& [fault, place, cpus] = GetParam();
    SKIP_WITHOUT_TWO_PROCESSORS(cpus);
    const std::size_t position = position_of(place);
    const std::string target = fault_target(fault, position);
    const std::string rule = target + ":" + std::to_string(fault.error);
    Outcome outcome = run_under(on_cpus(cpus, fiu_nth({"TARVOK_FAULT_AT=" + rule})), many_entries().entries, {},
                                place == Place::huge_from_disk);
    expect_stopped_at(outcome, position, expected_message(fault, position));
    // The fault was met; with workers, first by the worker given the entry,
    // so the outcome came through the retry in order.
    EXPECT_GE(outcome.calls[target], 1u) << rule;
    if (has_workers(cpus))
        EXPECT_GE(outcome.calls[target + "/off-main"], 1u) << rule;
    else
        EXPECT_EQ(outcome.calls[target + "/off-main"], 0u) << rule;
}

std::string entry_fault_case_name(const testing::TestParamInfo<EntryFaultCase>& test)
{
    const EntryFault& fault = std::get<0>(test.param);
    return std::string(fault.call) + "_" + strerrorname_np(fault.error) + "_" + place_name(std::get<1>(test.param)) +
           "_" + cpus_name(std::get<2>(test.param));
}

const EntryFault entry_faults[] = {{"create", ENOSPC}, {"create", EIO},    {"create", EACCES}, {"pread", EIO},
                                   {"write", ENOSPC},  {"write", EDQUOT}, {"close", EIO}};

INSTANTIATE_TEST_SUITE_P(
    Table, FailingEntry,
    testing::Combine(testing::ValuesIn(entry_faults),
                     testing::Values(Place::first, Place::middle, Place::last, Place::large, Place::huge,
                                     Place::huge_from_disk, Place::image),
                     testing::ValuesIn(every_cpus)),
    entry_fault_case_name);

// A file of the middle entry's name is in the folder already, longer than
// the entry: no worker may write over it, so the entry is handled in order,
// written over in place and cut to its length. A failure on the way is
// reported as for a new file and the file is removed.
using OverwriteCase = std::tuple<EntryFault, Cpus>;

class FailingOverwrite : public testing::TestWithParam<OverwriteCase> {};

TEST_P(FailingOverwrite, EndsAsOneAfterAnother)
{
    const auto& [fault, cpus] = GetParam();
    SKIP_WITHOUT_TWO_PROCESSORS(cpus);
    const std::size_t position = position_of(Place::middle);
    const TestEntry& entry = many_entries().entries[position];
    const std::string directory = entry.name.substr(0, entry.name.rfind('/'));
    const Tree before = {{directory + "/", ""}, {entry.name, contents('z', entry.data.size() + 5000)}};
    const std::string target = fault_target(fault, position);
    const std::string rule = target + ":" + std::to_string(fault.error);
    Outcome outcome =
        run_under(on_cpus(cpus, fiu_nth({"TARVOK_FAULT_AT=" + rule})), many_entries().entries, before);
    expect_stopped_at(outcome, position, "Could not write " + entry.name + " (" + std::strerror(fault.error) + ")\n");
    EXPECT_GE(outcome.calls[target], 1u) << rule;
}

std::string overwrite_case_name(const testing::TestParamInfo<OverwriteCase>& test)
{
    const EntryFault& fault = std::get<0>(test.param);
    return std::string(fault.call) + "_" + strerrorname_np(fault.error) + "_" + cpus_name(std::get<1>(test.param));
}

INSTANTIATE_TEST_SUITE_P(Table, FailingOverwrite,
                         testing::Combine(testing::Values(EntryFault{"ftruncate", EIO}, EntryFault{"write", ENOSPC},
                                                          EntryFault{"close", EIO}),
                                          testing::ValuesIn(every_cpus)),
                         overwrite_case_name);

// A fault that passes: the Nth file creation of the process fails once.
// One after another that is the Nth file entry's; with workers it may hit
// any entry's attempt, and the retry in order may then succeed. Either the
// run reports it at some file entry and ends as one after another stopped
// there, or it absorbs it and finishes complete.
using PassingFaultCase = std::tuple<unsigned long, Cpus>;

class PassingCreateFault : public testing::TestWithParam<PassingFaultCase> {};

TEST_P(PassingCreateFault, IsReportedAtAnEntryOrAbsorbed)
{
    const auto& [call, cpus] = GetParam();
    SKIP_WITHOUT_TWO_PROCESSORS(cpus);
    const ManyEntries& many = many_entries();
    const std::string rule = "openat/create:" + std::to_string(call) + ":1:" + std::to_string(ENOSPC);
    Outcome outcome = run_under(on_cpus(cpus, fiu_nth({"TARVOK_FAULT=" + rule})), many.entries);
    EXPECT_GE(outcome.calls["openat/create"], call) << "the failing call was not reached";
    const std::string reason = std::string(" (") + std::strerror(ENOSPC) + ")\n";
    if (!has_workers(cpus)) {
        const std::size_t position = many.files[call - 1];
        expect_stopped_at(outcome, position, "Could not open " + output_name(many.entries[position]) + reason);
        return;
    }
    if (outcome.result.status == 0) {
        EXPECT_EQ(outcome.result.err, "");
        EXPECT_EQ(tree_differences(expected_tree(many.entries, many.entries.size()), outcome.tree), "");
        return;
    }
    std::size_t stop = many.entries.size();
    for (std::size_t position : many.files)
        if (outcome.result.err == "Could not open " + output_name(many.entries[position]) + reason)
            stop = position;
    ASSERT_NE(stop, many.entries.size())
        << "status " << outcome.result.status << ", not the failure of a file's creation: " << outcome.result.err;
    expect_stopped_at(outcome, stop, outcome.result.err);
}

std::string passing_fault_case_name(const testing::TestParamInfo<PassingFaultCase>& test)
{
    return "create" + std::to_string(std::get<0>(test.param)) + "_" + cpus_name(std::get<1>(test.param));
}

INSTANTIATE_TEST_SUITE_P(Table, PassingCreateFault,
                         testing::Combine(testing::Values(1ul, 240ul, 480ul), testing::ValuesIn(every_cpus)),
                         passing_fault_case_name);

// A directory entry halfway whose directory cannot be made: every mkdirat
// of its name fails, on whichever thread makes it (a worker makes the
// directories, in order, and the planning thread tries one again in order).
class FailingDirectory : public testing::TestWithParam<Cpus> {};

TEST_P(FailingDirectory, EndsAsOneAfterAnother)
{
    const Cpus cpus = GetParam();
    SKIP_WITHOUT_TWO_PROCESSORS(cpus);
    const ManyEntries& many = many_entries();
    constexpr unsigned which = 7;   // d06
    const std::size_t position = many.directories[which - 1];
    const std::string& name = many.entries[position].name;
    const std::string target = "mkdir:" + name.substr(0, name.find('/'));
    Outcome outcome =
        run_under(on_cpus(cpus, fiu_nth({"TARVOK_FAULT_AT=" + target + ":" + std::to_string(ENOSPC)})), many.entries);
    expect_stopped_at(outcome, position, "Could not create " + name + " (" + std::strerror(ENOSPC) + ")\n");
    EXPECT_GE(outcome.calls[target], 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, FailingDirectory, testing::ValuesIn(every_cpus),
                         cpus_case_name);

}  // namespace
