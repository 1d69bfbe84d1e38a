/*
 * Runs the tool behind a launcher that makes chosen calls fail, and models what such a run must
 * leave. A prefix from fiu, fiu_nth or strace goes to run_under, which builds a fresh folder and
 * archive, adds its own environment settings after the prefix, and collects the result, tree, call
 * counts and strace log. The expected side comes from the same entries through expected_tree, with
 * images converted by the oracle's model; digest and tree_differences make the two sides readable
 * when they differ.
 */
#include "fault_run.h"

#include "oracle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

// The period of 251, a prime, keeps the pattern out of step with blocks of a power of two: data
// moved by 4096 bytes differ, since 4096 % 251 is 80. Two different seeds give different bytes at
// every offset.
std::string contents(char seed, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + static_cast<char>(i % 251));
    return bytes;
}

std::string bgra_image(std::uint32_t width, std::uint32_t height, char seed)
{
    std::string image = "BGRA....";
    for (std::uint32_t value : {width, height})
        for (int shift = 0; shift < 32; shift += 8)
            image.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> shift)));
    // The width is widened first, so that the product is not cut to 32 bits. A 16 x 64 image has
    // 4096 bytes of pixels behind its 16-byte header.
    return image + contents(seed, std::size_t{width} * height * 4);
}

namespace {

std::string bmp_of(const TestEntry& entry)
{
    return oracle::model_bmp(reinterpret_cast<const std::uint8_t*>(entry.data.data()), entry.data.size());
}

}  // namespace

std::string output_name(const TestEntry& entry)
{
    return !entry.directory && !bmp_of(entry).empty() ? oracle::model_bmp_name(entry.name) : entry.name;
}

// Ends at stop or at the end of the list, whichever comes first, so 99 takes a short list whole.
// Names go into the keys as written: backslashes are not converted, and a trailing separator would
// be doubled.
Tree expected_tree(const std::vector<TestEntry>& entries, std::size_t stop)
{
    Tree tree;
    for (std::size_t i = 0; i < entries.size() && i < stop; ++i) {
        const TestEntry& entry = entries[i];
        if (entry.directory) {
            tree[entry.name + "/"] = "";
            continue;
        }
        std::string bmp = bmp_of(entry);
        tree[output_name(entry)] = bmp.empty() ? entry.data : bmp;
    }
    return tree;
}

// std::hash promises equal values only within one run of a program, so both sides must be digested
// in the same process, never compared with a stored digest.
Tree digest(const Tree& tree)
{
    Tree out;
    for (const auto& [name, bytes] : tree)
        out[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    return out;
}

std::string tree_differences(const Tree& want, const Tree& got)
{
    constexpr int most = 40;
    std::string text;
    int lines = 0;
    // Counts every difference but writes only the first 40: 45 of them give 40 lines and "... 5
    // more".
    auto note = [&](const std::string& line) {
        if (lines++ < most)
            text += line + "\n";
    };
    for (const auto& [name, bytes] : want) {
        auto found = got.find(name);
        if (found == got.end())
            note("missing " + name);
        else if (found->second != bytes)
            note("other bytes in " + name + ": " + std::to_string(found->second.size()) + " bytes, want " +
                 std::to_string(bytes.size()));
    }
    for (const auto& [name, bytes] : got)
        if (want.find(name) == want.end())
            note("left behind " + name + " (" + std::to_string(bytes.size()) + " bytes)");
    if (lines > most)
        text += "... " + std::to_string(lines - most) + " more\n";
    return text;
}

// Flushes the file's pages to the disk and drops them from the page cache.
void drop_from_page_cache(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    // The flush comes first because POSIX_FADV_DONTNEED leaves dirty pages in the cache.
    EXPECT_EQ(::fdatasync(fd), 0) << path;
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0) << path;
    ::close(fd);
}

Outcome run_under(const std::vector<std::string>& prefix, const std::vector<TestEntry>& entries, const Tree& before,
                  bool from_disk)
{
    TempDir temp;
    Outcome outcome;
    const std::string folder = temp / "out";
    EXPECT_EQ(::mkdir(folder.c_str(), 0777), 0);
    // A directory sorts before everything in it.
    for (const auto& [name, bytes] : before) {
        if (name.back() == '/')
            EXPECT_EQ(::mkdir((folder + "/" + name).c_str(), 0777), 0) << name;
        else
            EXPECT_EQ(write_file(folder + "/" + name, bytes), 0) << name;
    }
    EXPECT_EQ(write_archive(temp / "in.arc", entries), 0);
    if (from_disk)
        drop_from_page_cache(temp / "in.arc");
    std::vector<std::string> args;
    for (auto it = prefix.begin() + 1; it != prefix.end(); ++it)
        args.push_back(*it == "@LOG@" ? temp / "strace.log" : *it);
    // env takes NAME=VALUE arguments up to the first other word, so these settings must stand
    // between the prefix and the binary.
    args.push_back("TARVOK_FAULT_COUNTS=" + (temp / "counts"));
    // libfiu's preload library keeps its own allocations for the life of the
    // process, which a leak checker would report.
    args.push_back("ASAN_OPTIONS=detect_leaks=0");
    args.push_back(TARVOK_BINARY);
    args.push_back("../in.arc");
    outcome.result = run_tool(prefix[0], args, folder);
    outcome.tree = snapshot_tree(folder);
    std::ifstream counts(temp / "counts");
    std::string point;
    unsigned long calls = 0;
    while (counts >> point >> calls)
        outcome.calls[point] = calls;
    outcome.strace_log = read_file(temp / "strace.log").value_or("");
    return outcome;
}

// Directories store no data. After a first file of 4080 bytes, position 1 starts at 16 + 4080 =
// 4096.
std::uint64_t data_offset(const std::vector<TestEntry>& entries, std::size_t position)
{
    std::uint64_t offset = 16;   // the archive header
    for (std::size_t i = 0; i < position; ++i)
        if (!entries[i].directory)
            offset += entries[i].data.size();
    return offset;
}

std::vector<int> usable_cpus()
{
    cpu_set_t set;
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(static_cast<int>(cpu));
    return cpus;
}

std::vector<std::string> fiu(const std::string& rules)
{
    return {"/usr/bin/env", "LD_PRELOAD=" TARVOK_PRELOAD_FIRST TARVOK_FIU_POSIX_PRELOAD " " TARVOK_FIU_NTH,
            "TARVOK_FAULT=" + rules};
}

std::vector<std::string> fiu_nth(const std::vector<std::string>& settings)
{
    std::vector<std::string> prefix = {"/usr/bin/env", "LD_PRELOAD=" TARVOK_PRELOAD_FIRST TARVOK_FIU_NTH};
    prefix.insert(prefix.end(), settings.begin(), settings.end());
    return prefix;
}

std::vector<std::string> strace(const std::string& inject, const std::string& fiu_rules)
{
    // From "mkdirat:error=EIO:when=2" this takes "mkdirat", so the log holds only the call being
    // injected.
    const std::string call = inject.substr(0, inject.find(':'));
    std::vector<std::string> prefix = {TARVOK_STRACE, "-f", "-qq", "-o", "@LOG@", "-e", "trace=" + call,
                                       "-e", "inject=" + inject};
    // -E sets the variables for the traced program alone; set around strace, they would load the
    // libraries into it too.
    if (!fiu_rules.empty()) {
        prefix.push_back("-E");
        prefix.push_back("LD_PRELOAD=" TARVOK_PRELOAD_FIRST TARVOK_FIU_POSIX_PRELOAD " " TARVOK_FIU_NTH);
        prefix.push_back("-E");
        prefix.push_back("TARVOK_FAULT=" + fiu_rules);
    }
    prefix.push_back("/usr/bin/env");
    return prefix;
}
