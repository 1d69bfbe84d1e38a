#pragma once

// What the fault tests share: the tool run under a fault injector in a fresh
// folder, and the trees its runs are compared with.

#include "support/archive_writer.h"
#include "support/run_tool.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using Tree = std::map<std::string, std::string>;

// Distinct contents, so a file holding another entry's bytes is caught.
std::string contents(char seed, std::size_t size);

// The data of a BGRA image entry of width x height pixels.
std::string bgra_image(std::uint32_t width, std::uint32_t height, char seed);

// The name an entry's output has: its own, or for a BGRA image the name
// with the ".bmp" extension.
std::string output_name(const TestEntry& entry);

// The tree of a complete extraction of entries, or of the entries before
// stop (a 0-based position among entries): directories as "name/", files
// under their output name with their output bytes (a BMP for an image).
Tree expected_tree(const std::vector<TestEntry>& entries, std::size_t stop);

// The tree with each file's contents replaced by its size and a hash, so a
// failed comparison prints something readable.
Tree digest(const Tree& tree);

// What got has that want has not, lacks or holds other bytes for, one line
// each (at most a few dozen): empty when the trees are the same.
std::string tree_differences(const Tree& want, const Tree& got);

struct Outcome {
    RunResult result;
    Tree tree;
    std::map<std::string, unsigned long> calls;   // from TARVOK_FAULT_COUNTS
    std::string strace_log;                       // strace's record of the injected calls
};

// Runs tarvok on the archive of entries in a folder that holds only the
// tree before (directories and files, in the form of expected_tree),
// through prefix (a launcher and its arguments, ending with the environment
// settings the launcher passes on; "@LOG@" stands for strace's log file),
// and returns what it did. With from_disk, the archive's pages are flushed
// and dropped from the page cache before the run, so that the tool reads
// it back from the disk and takes the paths it takes for an archive there.
Outcome run_under(const std::vector<std::string>& prefix, const std::vector<TestEntry>& entries,
                  const Tree& before = {}, bool from_disk = false);

// The tool with libfiu's POSIX preload library and fiu_nth.so, failing calls
// by their number (TARVOK_FAULT rules).
// Where the data of the entry at position lie in the archive written from
// entries: they follow the 16-byte header back to back.
std::uint64_t data_offset(const std::vector<TestEntry>& entries, std::size_t position);

// The processors this process may run on, by number.
std::vector<int> usable_cpus();

std::vector<std::string> fiu(const std::string& rules);

// The tool with fiu_nth.so alone, under the given environment settings
// (TARVOK_FAULT=..., TARVOK_FAULT_AT=...).
std::vector<std::string> fiu_nth(const std::vector<std::string>& settings);

// strace injecting into the tool (the environment settings go to the tool
// only), with fiu rules when given.
std::vector<std::string> strace(const std::string& inject, const std::string& fiu_rules = "");
