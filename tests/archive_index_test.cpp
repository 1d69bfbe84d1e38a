/*
 * Checks how an archive's index is parsed, walked and read front to back, on archives built in
 * memory where knobs bend single header fields. One table of malformed archives serves two tests:
 * the first parses the whole bytes, the second feeds growing prefixes through a scratch file, and
 * both expect the same reason. Valid archives are parsed too, then walked entry by entry or read
 * front to back. parse_index has to succeed before a cursor is moved over the index it fills.
 */
#include "archive/archive_index.h"
#include "support/archive_writer.h"
#include "support/scratch_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The span borrows the string's bytes, so the string must outlive every use of it.
std::span<const std::uint8_t> bytes_of(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Three entries, since the directory counts as one. Their data take 5 + 0 + 3 = 8 bytes after the
// 16-byte header, so the index starts at 24. The sums in the cases below rest on these sizes and
// must follow a change here.
const std::vector<TestEntry> two_files = {file("a.txt", "hello"), dir("d"), file("d/b", "xyz")};

struct MalformedCase {
    const char* label;
    std::vector<TestEntry> entries;
    ArchiveKnobs knobs;
    // Compared with the parser's whole text, so rewording a message there means rewording it here.
    const char* reason;
};

// Lets a table row set one knob in place and leave the others at their defaults. It takes a plain
// function pointer, so the lambda passed in cannot capture anything.
ArchiveKnobs with(void (*set)(ArchiveKnobs&))
{
    ArchiveKnobs knobs;
    set(knobs);
    return knobs;
}

}  // namespace

// Archives that break one rule, or two where the first is the one named.
std::vector<MalformedCase> malformed_cases()
{
    // Several values sit just past a limit or would wrap in 32 bits. Offset 0xfffffff0 plus the
    // 32-byte index header wraps to 16. The overrides number entries from 0 and the messages from
    // 1: override 2 is entry 3, whose data start at 21 and with 4 bytes end at 25, one past the
    // index start at 24. In the last row entry 2 starts at 17, and 17 + 0xffffffff wraps to 16.
    return {
        {"file shorter than the header", two_files, with([](ArchiveKnobs& k) { k.truncate_to = 15; }),
         "file shorter than its 16-byte header"},
        {"empty file", two_files, with([](ArchiveKnobs& k) { k.truncate_to = 0; }),
         "file shorter than its 16-byte header"},
        {"index offset inside the header", two_files, with([](ArchiveKnobs& k) { k.index_offset = 15; }),
         "index offset points into the archive header"},
        {"index offset past the end", two_files, with([](ArchiveKnobs& k) { k.index_offset = 0xfffffff0; }),
         "index header runs past end of file"},
        {"index header cut short", two_files, with([](ArchiveKnobs& k) { k.truncate_to = 16 + 8 + 31; }),
         "index header runs past end of file"},
        {"index size below its header", two_files, with([](ArchiveKnobs& k) { k.index_size = 31; }),
         "index size smaller than the 32-byte index header"},
        {"index larger than the file", two_files, with([](ArchiveKnobs& k) { k.index_size = 100000; }),
         "index runs past end of file"},
        {"index cut short", two_files, with([](ArchiveKnobs& k) { k.truncate_to = 16 + 8 + 32 + 96 + 10; }),
         "index runs past end of file"},
        {"count too large for the index", two_files, with([](ArchiveKnobs& k) { k.count = 0x08000000; }),
         "entry count too large for the index"},
        // Where the index lies comes before the records fitting in it.
        {"count too large for an index larger than the file", two_files,
         with([](ArchiveKnobs& k) {
             // At 32 bytes a record this count needs 2^32 bytes, which is 0 in 32 bits. An index
             // of 100000 bytes has room for 3124 records at most, so both rules are broken.
             k.count = 0x08000000;
             k.index_size = 100000;
         }),
         "index runs past end of file"},
        {"records fill the index, no room for a name length", {file("x", "1")},
         with([](ArchiveKnobs& k) { k.index_size = 32 + 32; }), "entry 1 name length runs past end of index"},
        {"name longer than the index", two_files,
         with([](ArchiveKnobs& k) { k.name_length = NameLengthOverride{2, 400}; }),
         "entry 3 name runs past end of index"},
        {"data run into the index", two_files,
         with([](ArchiveKnobs& k) { k.stored_size = StoredSizeOverride{2, 4}; }), "entry 3 data overlap the index"},
        {"data sum wraps 32 bits", {file("a", "1"), file("b", "2")},
         with([](ArchiveKnobs& k) { k.stored_size = StoredSizeOverride{1, 0xffffffff}; }),
         "entry 2 data overlap the index"},
    };
}

TEST(ArchiveIndex, RefusesEachBrokenRuleWithItsOwnReason)
{
    const std::vector<MalformedCase> cases = malformed_cases();
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string archive = build_archive(c.entries, c.knobs);
        ArchiveIndex index;
        IndexError error;
        // EXPECT rather than ASSERT, so one failing case does not keep the rest of the table from
        // running.
        EXPECT_EQ(parse_index(bytes_of(archive), index, error), -1);
        EXPECT_EQ(error.kind, IndexErrorKind::invalid);
        EXPECT_EQ(error.reason, c.reason);
    }
}

TEST(ArchiveIndex, WalksEntriesWithDataBackToBack)
{
    // A 5-byte file, a directory and a 3-byte file: data at 16..20 and 21..23.
    // An odd-length name is followed directly by the next length field.
    std::string archive = build_archive({file("odd", "12345"), dir("dir"), file(std::string("n\0m", 3), "abc")});
    ArchiveIndex index;
    IndexError error;
    // Must stop the test on failure, because the walk below reads the index this call fills.
    ASSERT_EQ(parse_index(bytes_of(archive), index, error), 0) << error.reason;
    ASSERT_EQ(index.layout.count, 3u);

    struct Expected {
        std::string name;
        std::uint32_t size;
        std::uint64_t offset;
    };
    // The explicit length keeps the zero byte in the name; built from a bare literal it would end
    // at "n". The directory has no data, so it shares offset 21 with the file after it.
    const std::vector<Expected> expected = {{"odd", 5, 16}, {"dir", 0, 21}, {std::string("n\0m", 3), 3, 21}};
    // Holds the position between calls: each next_entry moves it on by one entry, so the expected
    // entries must be listed in archive order.
    EntryCursor cursor;
    ArchiveEntry entry;
    for (const Expected& e : expected) {
        ASSERT_TRUE(next_entry(index, cursor, entry));
        EXPECT_EQ(entry.name, e.name);
        EXPECT_EQ(entry.size, e.size);
        EXPECT_EQ(entry.data_offset, e.offset);
    }
    // Ties the offsets expected above to the bytes really stored there.
    EXPECT_EQ(archive.substr(16, 5), "12345");
    EXPECT_EQ(archive.substr(21, 3), "abc");
    // The three entries are used up, so a fourth call has to report the end.
    EXPECT_FALSE(next_entry(index, cursor, entry));
}

TEST(ArchiveIndex, AcceptsUnusualButValidLayouts)
{
    struct ValidCase {
        const char* label;
        std::vector<TestEntry> entries;
        ArchiveKnobs knobs;
        std::uint32_t count;
    };
    const std::vector<ValidCase> cases = {
        {"no entries", {}, {}, 0},
        {"zero bytes where nothing is read", two_files, with([](ArchiveKnobs& k) { k.zero_junk = true; }), 3},
        {"gap between data and index", two_files, with([](ArchiveKnobs& k) { k.gap_before_index = "gap"; }), 3},
        {"spare bytes at the end of the index", two_files, with([](ArchiveKnobs& k) { k.index_tail = "tail"; }), 3},
        {"bytes after the index", two_files, with([](ArchiveKnobs& k) { k.after_index = "after"; }), 3},
    };
    for (const ValidCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string archive = build_archive(c.entries, c.knobs);
        ArchiveIndex index;
        IndexError error;
        EXPECT_EQ(parse_index(bytes_of(archive), index, error), 0) << error.reason;
        EXPECT_EQ(index.layout.count, c.count);
    }
}

namespace {

// How far an archive read front to back is taken: its bytes arrive as the
// length needed asks, until that length is reached or the archive ends.
struct FrontToBack {
    // Stays 0 also when the archive ends before the length asked for, so 0 does not mean the
    // archive is valid; callers still have to parse the bytes taken.
    int status = 0;
    std::uint64_t length = 0;   // bytes taken
    IndexError error;
};

// Starts with the 16 header bytes and lets archive_length_needed raise the target from what has
// been written so far. An archive cut to 15 bytes ends before the first call: length is 15, status
// 0, and the refusal is left to parse_index.
FrontToBack read_front_to_back(const std::string& archive)
{
    FrontToBack out;
    ScratchFile copy;
    EXPECT_TRUE(copy.ok());
    std::uint64_t needed = 16;
    for (;;) {
        out.length = std::min<std::uint64_t>(needed, archive.size());
        const std::string taken = archive.substr(0, static_cast<std::size_t>(out.length));
        // Hands over the whole prefix from byte 0, not just the bytes added since the last round.
        EXPECT_EQ(copy.put(std::vector<std::uint8_t>(taken.begin(), taken.end())), 0);
        if (out.length < needed)
            return out;   // ended first
        const std::uint64_t before = needed;
        // Replaces needed with the next target. Another round follows only if that exceeds the
        // length taken, and length is capped at the archive's size, so the loop ends.
        out.status = archive_length_needed(copy.handle(), out.length, needed, out.error);
        if (out.status != 0 || needed <= out.length)
            return out;
        EXPECT_GT(needed, before);
    }
}

}  // namespace

// Read front to back, a broken archive is refused as soon as its headers
// break a rule whatever follows, with the reason the whole file gives; or,
// where the rule needs the file's length, it is taken only as far as the
// headers say, and those bytes as a file give the same reason.
TEST(ArchiveIndex, FrontToBackGivesTheReasonTheFileGives)
{
    for (const MalformedCase& c : malformed_cases()) {
        SCOPED_TRACE(c.label);
        const std::string archive = build_archive(c.entries, c.knobs);
        const FrontToBack read = read_front_to_back(archive);
        EXPECT_LE(read.length, archive.size());
        if (read.status != 0) {
            EXPECT_EQ(read.error.kind, IndexErrorKind::invalid);
            EXPECT_EQ(read.error.reason, c.reason);
            continue;
        }
        ArchiveIndex index;
        IndexError error;
        // Nothing was refused on the way, so the bytes taken must be refused here, parsed as if
        // they were the whole file.
        EXPECT_EQ(parse_index(bytes_of(archive.substr(0, static_cast<std::size_t>(read.length))), index, error), -1);
        EXPECT_EQ(error.reason, c.reason);
    }
}

// A well-formed archive is taken to the end of its index, never further,
// and those bytes hold all of it.
TEST(ArchiveIndex, FrontToBackStopsAtTheEndOfTheIndex)
{
    struct Case {
        const char* label;
        std::vector<TestEntry> entries;
        ArchiveKnobs knobs;
        // Bytes of index_tail belong to the index and are read, so that case leaves this at 0;
        // only what after_index adds is counted.
        std::size_t after = 0;   // bytes behind the index
    };
    const std::vector<Case> cases = {
        {"no entries", {}, {}},
        {"three entries", two_files, {}},
        {"spare bytes at the end of the index", two_files, with([](ArchiveKnobs& k) { k.index_tail = "tail"; })},
        {"bytes after the index", two_files, with([](ArchiveKnobs& k) { k.after_index = std::string(5000, 'x'); }),
         5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string archive = build_archive(c.entries, c.knobs);
        const FrontToBack read = read_front_to_back(archive);
        EXPECT_EQ(read.status, 0) << read.error.reason;
        EXPECT_EQ(read.length, archive.size() - c.after);
        ArchiveIndex index;
        IndexError error;
        // The substring is a temporary that is gone after this check, so only the count is read
        // from the index below, no names or data.
        EXPECT_EQ(parse_index(bytes_of(archive.substr(0, static_cast<std::size_t>(read.length))), index, error), 0)
            << error.reason;
        EXPECT_EQ(index.layout.count, c.entries.size());
    }
}
