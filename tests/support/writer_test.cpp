/*
 * Compares archives built in memory, written to a file and streamed through a descriptor with
 * sizes, offsets and bytes worked out by hand. The first test pins down one small archive byte by
 * byte, then turns one knob at a time and expects just that field to differ. The second checks the
 * file form against the in-memory form, then streams a 2.5 GiB entry of zeros and reads the two
 * headers back.
 */
#include "support/archive_writer.h"
#include "support/run_tool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Puts four bytes together lowest first, so 18 00 00 00 in hex gives 24. The cast to uint8_t keeps
// a char of 0x80 or more from sign-extending over the higher bytes, and at() throws if the offset
// lies past the end.
std::uint32_t u32_at(const std::string& bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k)
        value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.at(offset + k))) << (8 * k);
    return value;
}

// A 5-byte file, a directory and a 3-byte file; names of odd and even length.
const std::vector<TestEntry> three_entries = {file("a", "hello"), dir("dd"), file("b.x", "xyz")};

} // namespace

// The layout is checked against offsets written out by hand: data back to back
// from 16, the index right after, fields at their places, names unpadded, and
// every uninterpreted byte nonzero unless zero_junk is asked for.
TEST(ArchiveWriter, LaysOutHeaderDataIndexAndNamesByteForByte)
{
    std::string bytes = build_archive(three_entries);
    const std::size_t index = 24;                     // 16 + 5 + 3
    // A 32-byte index header, three 32-byte records, then each name behind a 2-byte length: 2+1,
    // 2+2 and 2+3. That makes 140, and 164 for the whole archive.
    const std::size_t index_size = 32 + 3 * 32 + 3 + 4 + 5;
    ASSERT_EQ(bytes.size(), index + index_size);

    EXPECT_EQ(bytes.substr(16, 5), "hello");
    EXPECT_EQ(bytes.substr(21, 3), "xyz");
    EXPECT_EQ(u32_at(bytes, 8), index);
    EXPECT_EQ(u32_at(bytes, index + 8), index_size);
    EXPECT_EQ(u32_at(bytes, index + 24), 3u);
    // Records start at index + 32, + 64 and + 96 in entry order, each with its size at byte 16;
    // the directory's is 0.
    EXPECT_EQ(u32_at(bytes, index + 32 + 16), 5u);
    EXPECT_EQ(u32_at(bytes, index + 64 + 16), 0u);
    EXPECT_EQ(u32_at(bytes, index + 96 + 16), 3u);
    // The literal is split because a hex escape would swallow a following a, d or b as another
    // digit. The length 12 is given because the text holds zero bytes.
    EXPECT_EQ(bytes.substr(index + 128), std::string("\x01\x00" "a" "\x02\x00" "dd" "\x03\x00" "b.x", 12));

    // Offsets of the bytes that carry no meaning: 12 in the header, 24 in the index header and 28
    // in each record, 108 in all.
    std::set<std::size_t> junk;
    for (std::size_t k = 0; k < 16; ++k) {
        if (k < 8 || k >= 12)
            junk.insert(k);
    }
    for (std::size_t k = 0; k < 32; ++k) {
        if (k < 8 || (k >= 12 && k < 24) || k >= 28)
            junk.insert(index + k);
    }
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t k = 0; k < 32; ++k) {
            if (k < 16 || k >= 20)
                junk.insert(index + 32 + r * 32 + k);
        }
    }
    ArchiveKnobs zeroed;
    zeroed.zero_junk = true;
    std::string plain = build_archive(three_entries, zeroed);
    ASSERT_EQ(plain.size(), bytes.size());
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (junk.count(k) != 0) {
            EXPECT_NE(bytes[k], '\0') << "junk byte " << k;
            EXPECT_EQ(plain[k], '\0') << "zeroed byte " << k;
        } else {
            EXPECT_EQ(plain[k], bytes[k]) << "field byte " << k;
        }
    }

    // Each field knob changes its own field and nothing else.
    struct Case {
        const char* knob;
        ArchiveKnobs knobs;
        std::size_t offset;
        std::string field;
    };
    // The overrides count entries from 0, so {2, 9} changes the third record. {1, 0xFFFF} changes
    // the second name's length, 3 bytes into the names, after the 2-byte length and single letter
    // of "a".
    std::vector<Case> cases(5);
    cases[0] = {"index_offset", {}, 8, std::string("\x10\x00\x00\x00", 4)};
    cases[0].knobs.index_offset = 16;
    cases[1] = {"index_size", {}, index + 8, std::string("\x20\x00\x00\x00", 4)};
    cases[1].knobs.index_size = 32;
    cases[2] = {"count", {}, index + 24, std::string("\x07\x00\x00\x00", 4)};
    cases[2].knobs.count = 7;
    cases[3] = {"stored_size", {}, index + 96 + 16, std::string("\x09\x00\x00\x00", 4)};
    cases[3].knobs.stored_size = StoredSizeOverride{2, 9};
    cases[4] = {"name_length", {}, index + 128 + 3, std::string("\xff\xff", 2)};
    cases[4].knobs.name_length = NameLengthOverride{1, 0xFFFF};
    for (const Case& c : cases) {
        std::string changed = build_archive(three_entries, c.knobs);
        std::string expected = bytes;
        // Replaces as many bytes as it removes, so a knob that also shifted or resized anything
        // would fail the comparison.
        expected.replace(c.offset, c.field.size(), c.field);
        EXPECT_EQ(changed, expected) << c.knob;
    }
}

// The file form streams data and leaves zero entries as holes; it must give the
// same bytes as the in-memory form, and can place an index beyond 2 GiB cheaply.
TEST(ArchiveWriter, FileFormMatchesMemoryAndReachesBeyondTwoGiB)
{
    TempDir tmp;
    ArchiveKnobs knobs;
    knobs.gap_before_index = "GAP";
    knobs.index_tail = "TAIL";
    knobs.after_index = "AFTER";
    knobs.truncate_to = 60;
    std::vector<TestEntry> entries = three_entries;
    // An entry of zeros must read back as zeros whether it was written or left as a hole.
    entries.push_back(file("z", std::string(4, '\0')));
    ASSERT_EQ(write_archive(tmp / "small.arc", entries, knobs), 0);
    std::string in_memory = build_archive(entries, knobs);
    EXPECT_EQ(in_memory.size(), 60u);
    EXPECT_EQ(read_file(tmp / "small.arc"), in_memory);

    // 2,684,354,560 is too big for a signed 32-bit integer but still fits the unsigned 32-bit
    // offset field that is read back below.
    const std::uint64_t big = (std::uint64_t{5} << 29);   // 2.5 GiB
    // The test keeps using fd after stream_finish and closes it itself, so the stream must leave
    // it open.
    int fd = ::open((tmp / "big.arc").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ArchiveStream stream;
    ASSERT_EQ(stream_open_fd(stream, fd), 0);
    ASSERT_EQ(stream_file(stream, "first", "12345"), 0);
    ASSERT_EQ(stream_zero_file(stream, "hole", big), 0);
    ASSERT_EQ(stream_finish(stream), 0);
    EXPECT_EQ(stream.index_offset, 16 + 5 + big);

    std::string header(16, '\0');
    std::string index_header(32, '\0');
    EXPECT_EQ(::pread(fd, header.data(), 16, 0), 16);
    EXPECT_EQ(::pread(fd, index_header.data(), 32, static_cast<off_t>(stream.index_offset)), 32);
    EXPECT_EQ(u32_at(header, 8), 16 + 5 + big);
    EXPECT_EQ(u32_at(index_header, 24), 2u);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), stream.archive_size);
    // st_blocks counts units of 512 bytes, so under 1 MiB may be allocated. This needs a file
    // system that supports sparse files.
    EXPECT_LT(info.st_blocks * 512, 1 << 20) << "the hole was written out";
    ::close(fd);
}
