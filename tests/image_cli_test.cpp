// Image conversion through the real binary: archives built by the test-side
// writer, extracted into a fresh folder, and the resulting tree compared.

#include "support/extraction.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {


void append_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> shift)));
}

std::uint32_t u32_at(const std::string& bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset + i])) << (8 * i);
    return value;
}

std::uint16_t u16_at(const std::string& bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                      static_cast<std::uint8_t>(bytes[offset + 1]) << 8);
}

// tag ("BGRA"), 4 junk bytes, width, height, then pixel_bytes pseudo-random bytes
// (seeded, so every row and every image differs).
std::string tagged_bytes(std::uint32_t width, std::uint32_t height, std::size_t pixel_bytes, std::uint32_t seed = 1,
                         const char* tag = "BGRA")
{
    std::string out(tag, 4);
    out += "\x01\x02\x03\x04";
    append_u32(out, width);
    append_u32(out, height);
    std::uint32_t state = seed * 2654435761u + 12345u;
    out.reserve(out.size() + pixel_bytes);
    for (std::size_t i = 0; i < pixel_bytes; ++i) {
        state = state * 1664525u + 1013904223u;
        out.push_back(static_cast<char>(state >> 24));
    }
    return out;
}

// A well-formed image entry.
std::string image_entry(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1)
{
    return tagged_bytes(width, height, std::size_t{width} * height * 4, seed);
}

// Checks that bmp is the BMP made from the tagged entry: every header field,
// the length, and each row, bottom row first. Stops at the first bad row.
void expect_bmp_of(const std::string& bmp, const std::string& entry, const std::string& what)
{
    const std::uint32_t width = u32_at(entry, 8);
    const std::uint32_t height = u32_at(entry, 12);
    ASSERT_EQ(bmp.size(), entry.size() + 38) << what;
    EXPECT_EQ(bmp.substr(0, 2), "BM") << what;
    EXPECT_EQ(u32_at(bmp, 2), entry.size() + 38) << what;
    EXPECT_EQ(u32_at(bmp, 6), 0u) << what;
    EXPECT_EQ(u32_at(bmp, 10), 54u) << what;
    EXPECT_EQ(u32_at(bmp, 14), 40u) << what;
    EXPECT_EQ(u32_at(bmp, 18), width) << what;
    EXPECT_EQ(u32_at(bmp, 22), height) << what;
    EXPECT_EQ(u16_at(bmp, 26), 1u) << what;
    EXPECT_EQ(u16_at(bmp, 28), 32u) << what;
    EXPECT_EQ(bmp.substr(30, 24), std::string(24, '\0')) << what;
    const std::size_t row = std::size_t{width} * 4;
    for (std::size_t k = 0; k < height; ++k) {
        std::size_t source_row = height - 1 - k;
        if (bmp.compare(54 + k * row, row, entry, 16 + source_row * row, row) != 0) {
            ADD_FAILURE() << what << ": BMP row " << k << " is not source row " << source_row;
            return;
        }
    }
}

TEST(ImageCli, TwoByTwoHasTheExactBytesWithRowsSwapped)
{
    const std::string entry = image_entry(2, 2);
    Extraction run = extract({file("pic.raw", entry)});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.out, "");
    // The whole 70-byte file spelled out: the header, then source bytes 24
    // to 31 (the second row), then 16 to 23 (the first).
    const std::string header("BM"
                             "\x46\x00\x00\x00"   // file size 70
                             "\x00\x00\x00\x00"   // reserved
                             "\x36\x00\x00\x00"   // pixel data at 54
                             "\x28\x00\x00\x00"   // information header size 40
                             "\x02\x00\x00\x00"   // width 2
                             "\x02\x00\x00\x00"   // height 2
                             "\x01\x00"           // planes 1
                             "\x20\x00"           // 32 bits per pixel
                             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                             54);
    EXPECT_EQ(run.tree, (Tree{{"pic.bmp", header + entry.substr(24, 8) + entry.substr(16, 8)}}));
}

TEST(ImageCli, SizesAndShapes)
{
    struct ShapeCase {
        std::uint32_t width;
        std::uint32_t height;
        std::size_t bmp_size;
        const char* what;
    };
    const std::vector<ShapeCase> cases = {
        {1, 1, 58, "1x1"},
        {3, 0, 54, "3x0, header only"},
        {0, 5, 54, "0x5, header only"},
        {7, 5, 54 + 7 * 5 * 4, "7x5, odd width"},
        // 4000-byte rows: a 1 MiB copy buffer holds 262 of them, so 700
        // rows take three groups.
        {1000, 700, 54 + 1000 * 700 * 4, "1000x700, several row groups"},
        // 4-byte rows: more than one write's worth of rows in every group.
        {1, 3000, 54 + 3000 * 4, "1x3000, many short rows"},
        // 1.2 MB rows, each wider than the 1 MiB copy buffer.
        {300000, 2, 54 + 300000 * 2 * 4, "300000x2, rows wider than the copy buffer"},
    };
    std::vector<TestEntry> entries;
    for (std::size_t i = 0; i < cases.size(); ++i)
        entries.push_back(file("img" + std::to_string(i) + ".raw",
                               image_entry(cases[i].width, cases[i].height, static_cast<std::uint32_t>(i + 1))));
    Extraction run = extract(entries);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.tree.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "img" + std::to_string(i) + ".bmp";
        auto found = run.tree.find(name);
        ASSERT_NE(found, run.tree.end()) << cases[i].what;
        EXPECT_EQ(found->second.size(), cases[i].bmp_size) << cases[i].what;
        expect_bmp_of(found->second, entries[i].data, cases[i].what);
    }
}

TEST(ImageCli, NameRewrites)
{
    struct NameCase {
        std::vector<TestEntry> directories;
        std::string name;
        std::string written;   // as it appears in the tree
        bool refused_on_windows = false;   // the rewritten name is no Windows name either
    };
    const std::vector<NameCase> cases = {
        {{}, "pic.tga", "pic.bmp"},
        {{}, "pic", "pic.bmp"},
        {{}, "pic.tar.gz", "pic.tar.bmp"},
        {{dir("dir")}, "dir/pic.x", "dir/pic.bmp"},
        // Stored names Windows cannot hold, whose rewritten ones it can.
        {{}, "x.", "x.bmp"},
        {{}, "x. ", "x.bmp"},
        {{}, "y ", "y .bmp"},
        // And some whose rewritten names it cannot hold either.
        {{}, "con", "con.bmp", true},
        {{}, "ab:c", "ab:c.bmp", true},
        {{}, ".hid", ".bmp"},
        {{dir("a.b")}, "a.b/pic", "a.b/pic.bmp"},
        {{dir("a.b")}, "a.b\\pic", "a.b/pic.bmp"},
        {{dir("dir")}, "dir/p.q", "dir/p.bmp"},
        {{}, "pic.bmp", "pic.bmp"},
    };
    const std::string entry = image_entry(1, 1);
    for (const NameCase& c : cases) {
        std::vector<TestEntry> entries = c.directories;
        entries.push_back(file(c.name, entry));
        Extraction run = extract(entries);
        Tree expected;
        for (const TestEntry& d : c.directories)
            expected[d.name + "/"] = "";
        if (c.refused_on_windows && tool_is_windows_program()) {
            // The rewritten name is refused: nothing is written, and the
            // stored name is reported.
            EXPECT_EQ(run.result.status, 255) << c.name;
            EXPECT_EQ(run.result.err, "Skipping " + c.name + " (unsafe path)\n") << c.name;
            EXPECT_EQ(run.tree, expected) << c.name;
            continue;
        }
        EXPECT_EQ(run.result.status, 0) << c.name;
        EXPECT_EQ(run.result.err, "") << c.name;
        auto found = run.tree.find(c.written);
        ASSERT_NE(found, run.tree.end()) << c.name;
        expected[c.written] = found->second;
        EXPECT_EQ(run.tree, expected) << c.name;   // nothing under the stored name
        expect_bmp_of(found->second, entry, c.name);
    }
}

// The same among enough entries for worker threads: a stored name only
// Windows refuses, in its final component, is judged there on the name the
// file gets, and every message stays in order.
TEST(ImageCli, NamesOnlyWindowsRefusesAreJudgedAsRewrittenAmongManyEntries)
{
    const std::string image = image_entry(2, 1);
    std::vector<TestEntry> entries = {dir("d")};
    for (int i = 0; i < 60; ++i)
        entries.push_back(file("d/f" + std::to_string(i), std::string(100, static_cast<char>('a' + i % 26))));
    entries.insert(entries.begin() + 10, file("d/x.", image));
    entries.insert(entries.begin() + 20, file("d/plain.", "not an image"));
    entries.insert(entries.begin() + 30, file("d/nul", image));
    entries.insert(entries.begin() + 40, file("d/late.", image));
    Extraction run = extract(entries);
    ASSERT_EQ(run.tree.count("d/x.bmp"), 1u);
    expect_bmp_of(run.tree["d/x.bmp"], image, "d/x.");
    ASSERT_EQ(run.tree.count("d/late.bmp"), 1u);
    Tree expected;
    for (const TestEntry& e : entries)
        expected[e.name + (e.directory ? "/" : "")] = e.data;
    for (const char* stored : {"d/x.", "d/late.", "d/plain.", "d/nul"})
        expected.erase(stored);
    expected["d/x.bmp"] = run.tree["d/x.bmp"];
    expected["d/late.bmp"] = run.tree["d/late.bmp"];
    if (tool_is_windows_program()) {
        EXPECT_EQ(run.result.status, 255);
        EXPECT_EQ(run.result.err, "Skipping d/plain. (unsafe path)\nSkipping d/nul (unsafe path)\n");
    } else {
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        expected["d/plain."] = "not an image";
        expected["d/nul.bmp"] = run.tree["d/nul.bmp"];
    }
    EXPECT_EQ(run.tree, expected);
}

TEST(ImageCli, EntriesThatAreNotImagesAreWrittenAsStored)
{
    std::string short_header = tagged_bytes(0, 0, 0);
    short_header.resize(15);
    const std::vector<TestEntry> entries = {
        file("plain.tga", "not an image at all"),
        file("x.bmp", "untagged, named like a bitmap"),
        file("three.tga", "BGR"),
        file("lower.tga", tagged_bytes(1, 1, 4, 1, "bgra")),
        file("tag-only.tga", "BGRA"),
        file("fifteen.tga", short_header),
        file("short.tga", tagged_bytes(2, 2, 15)),
        file("long.tga", tagged_bytes(2, 2, 17)),
        file("no-pixels.tga", tagged_bytes(1, 1, 0)),
        // 65536 x 65536 x 4 wraps to 0 in 32 bits; the entry has no pixels.
        file("wraps.tga", tagged_bytes(65536, 65536, 0)),
        file("wide.tga", tagged_bytes(0x80000000u, 0, 0)),
        file("tall.tga", tagged_bytes(0, 0x80000000u, 0)),
    };
    Extraction run = extract(entries);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    Tree expected;
    for (const TestEntry& e : entries)
        expected[e.name] = e.data;
    EXPECT_EQ(run.tree, expected);
}

TEST(ImageCli, CouldNotOpenShowsTheRewrittenName)
{
    struct OpenCase {
        std::string name;
        std::string message;
    };
    const std::vector<OpenCase> cases = {
        {"missing/pic.tga", "Could not open missing/pic.bmp (No such file or directory)\n"},
        {"missing\\pic.tga", "Could not open missing\\pic.bmp (No such file or directory)\n"},
    };
    for (const OpenCase& c : cases) {
        Extraction run = extract({file("first.txt", "kept"), file(c.name, image_entry(1, 1)),
                                  file("later.txt", "not reached")});
        EXPECT_EQ(run.result.status, 255) << c.name;
        EXPECT_EQ(run.result.err, c.message) << c.name;
        EXPECT_EQ(run.tree, (Tree{{"first.txt", "kept"}})) << c.name;
    }
}

TEST(ImageCli, WriteFailureOfABitmapIsReportedUnderTheRewrittenNameAndItIsRemoved)
{
    // A file size limit lets the kernel write what fits and refuse the rest:
    // the header-only image fails within its header, the others within
    // their first rows (the wide one's first row is 1.2 MB).
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::uint64_t limit;
    };
    for (const Case& c : {Case{3, 0, 20}, Case{2, 2, 54 + 4}, Case{300000, 2, 54 + 600000}}) {
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
        TempDir temp;
        const std::string folder = temp / "out";
        ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
        const std::vector<TestEntry> entries = {file("first.txt", "kept"),
                                                file("full.tga", image_entry(c.width, c.height)),
                                                file("later.txt", "not reached")};
        ASSERT_EQ(write_archive(temp / "in.arc", entries), 0);
        RunResult result = run_tool_with_file_size_limit(TARVOK_BINARY, {"../in.arc"}, folder, c.limit);
        EXPECT_EQ(result.status, 255) << what;
        EXPECT_EQ(result.err, "Could not write full.bmp (File too large)\n") << what;
        EXPECT_EQ(snapshot_tree(folder), (Tree{{"first.txt", "kept"}})) << what;
    }
}

TEST(ImageCli, RewrittenNameTooLongIsSkippedAndTheRunGoesOn)
{
    // Four nested 200-byte directories make an 804-byte prefix, so a final
    // component of a few hundred bytes still suits the file system.
    std::vector<TestEntry> entries;
    std::string prefix;
    for (char c : std::string("abcd")) {
        prefix += std::string(200, c);
        entries.push_back(dir(prefix));
        prefix += "/";
    }
    // 1021 bytes as stored; 1023 with ".bmp": the longest name that fits.
    const std::string fits = prefix + std::string(215, 'f') + ".x";
    // 1022 bytes as stored; 1024 with ".bmp".
    const std::string too_long = prefix + std::string(216, 't') + ".x";
    // 1020 bytes and no dot: 1024 once ".bmp" is appended.
    const std::string no_dot = prefix + std::string(216, 'n');
    const std::string fits_image = image_entry(2, 2, 5);
    const std::string after_image = image_entry(2, 3, 9);
    entries.push_back(file(too_long, image_entry(2, 2, 7)));
    entries.push_back(file(no_dot, image_entry(3, 1, 8)));
    entries.push_back(file(fits, fits_image));
    entries.push_back(file("after.raw", after_image));
    entries.push_back(file("after.txt", "still extracted"));

    Extraction run = extract(entries);
    EXPECT_EQ(run.result.status, 255);
    EXPECT_EQ(run.result.err, "Skipping " + too_long + " (name too long)\n" + "Skipping " + no_dot +
                                  " (name too long)\n");
    ASSERT_EQ(run.tree.size(), 4u + 3u);   // the directories and three files
    const std::string fits_written = prefix + std::string(215, 'f') + ".bmp";
    ASSERT_EQ(fits_written.size(), 1023u);
    ASSERT_EQ(run.tree.count(fits_written), 1u);
    expect_bmp_of(run.tree[fits_written], fits_image, "longest name");
    ASSERT_EQ(run.tree.count("after.bmp"), 1u);
    expect_bmp_of(run.tree["after.bmp"], after_image, "after the skipped entries");
    EXPECT_EQ(run.tree["after.txt"], "still extracted");
}

TEST(ImageCli, UnsafeTaggedNamesAreSkippedBeforeTheRewrite)
{
    const std::string after = image_entry(1, 2, 3);
    Extraction run = extract({file("../up.tga", image_entry(1, 1, 1)), file("a/../../up2", image_entry(1, 1, 2)),
                              file("after.raw", after)});
    EXPECT_EQ(run.result.status, 255);
    EXPECT_EQ(run.result.err, "Skipping ../up.tga (unsafe path)\nSkipping a/../../up2 (unsafe path)\n");
    ASSERT_EQ(run.tree.size(), 1u);
    expect_bmp_of(run.tree["after.bmp"], after, "after the skipped entries");
    // Nothing beside the extraction folder but the archive.
    EXPECT_EQ(run.outside, (Tree{{"in.arc", run.outside["in.arc"]}, {"out/", ""}}));
}

}  // namespace
