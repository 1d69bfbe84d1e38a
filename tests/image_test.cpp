// Image conversion through its pure parts: telling images from other entries,
// the 54-byte BMP header, the ".bmp" name rewrite, and the row copy of
// write_bmp with copy buffers small enough to force every grouping.

#include "image/bgra_image.h"
#include "image/bmp_writer.h"
#include "paths/path_text.h"
#include "support/scratch_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void append_u32(Bytes& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A tagged entry: "BGRA", 4 junk bytes, width, height, then pixel_bytes bytes
// whose values follow their position, so any misplaced byte shows.
Bytes bgra_entry(std::uint32_t width, std::uint32_t height, std::size_t pixel_bytes, const char* tag = "BGRA")
{
    Bytes out(tag, tag + 4);
    out.insert(out.end(), {0xde, 0xad, 0xbe, 0xef});
    append_u32(out, width);
    append_u32(out, height);
    for (std::size_t i = 0; i < pixel_bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return out;
}

std::uint32_t u32_at(const Bytes& bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

Bytes first_bytes(Bytes bytes, std::size_t count)
{
    bytes.resize(count);
    return bytes;
}

// ---- classify_entry --------------------------------------------------------

struct ClassifyCase {
    const char* what;
    Bytes head;
    std::uint64_t stored_size;   // 0: head.size()
    ImageKind expected;
};

TEST(ClassifyEntry, TableOfEntries)
{
    const std::vector<ClassifyCase> cases = {
        {"empty", {}, 0, ImageKind::untagged},
        {"3 bytes BGR", {'B', 'G', 'R'}, 0, ImageKind::untagged},
        {"lowercase tag", bgra_entry(1, 1, 4, "bgra"), 0, ImageKind::untagged},
        {"mixed-case tag", bgra_entry(1, 1, 4, "BGRa"), 0, ImageKind::untagged},
        {"RGBA tag", bgra_entry(1, 1, 4, "RGBA"), 0, ImageKind::untagged},
        {"tag only", {'B', 'G', 'R', 'A'}, 0, ImageKind::malformed},
        {"15 bytes", first_bytes(bgra_entry(0, 0, 0), 15), 0, ImageKind::malformed},
        {"1x1", bgra_entry(1, 1, 4), 0, ImageKind::image},
        {"2x2", bgra_entry(2, 2, 16), 0, ImageKind::image},
        {"3x0 header only", bgra_entry(3, 0, 0), 0, ImageKind::image},
        {"0x5 header only", bgra_entry(0, 5, 0), 0, ImageKind::image},
        {"0x0 header only", bgra_entry(0, 0, 0), 0, ImageKind::image},
        {"2x2 one byte short", bgra_entry(2, 2, 15), 0, ImageKind::malformed},
        {"2x2 one byte extra", bgra_entry(2, 2, 17), 0, ImageKind::malformed},
        {"2x2 one pixel extra", bgra_entry(2, 2, 20), 0, ImageKind::malformed},
        {"1x1 no pixels", bgra_entry(1, 1, 0), 0, ImageKind::malformed},
        // 65536 x 65536 x 4 is 2^34, which wraps to 0 in 32 bits.
        {"product wraps to 0", bgra_entry(65536, 65536, 0), 0, ImageKind::malformed},
        // 2^30 x 1 x 4 wraps to 0 as well.
        {"row size wraps to 0", bgra_entry(0x40000000, 1, 0), 0, ImageKind::malformed},
        {"width 2^31, height 0", bgra_entry(0x80000000, 0, 0), 0, ImageKind::malformed},
        {"height 2^31, width 0", bgra_entry(0, 0x80000000, 0), 0, ImageKind::malformed},
        {"height 0xffffffff, width 0", bgra_entry(0, 0xffffffff, 0), 0, ImageKind::malformed},
        {"width 2^31 - 1, height 0", bgra_entry(0x7fffffff, 0, 0), 0, ImageKind::image},
        {"height 2^31 - 1, width 0", bgra_entry(0, 0x7fffffff, 0), 0, ImageKind::image},
        // Only the head of a large entry is handed over. The largest image
        // whose BMP still fits the u32 file size field, and the next one.
        {"BMP of 4 GiB - 2 bytes", bgra_entry(0x3ffffff2, 1, 0), 0xffffffd8, ImageKind::image},
        {"BMP over 4 GiB - 1 bytes", bgra_entry(0x3ffffff3, 1, 0), 0xffffffdc, ImageKind::malformed},
    };
    for (const ClassifyCase& c : cases) {
        BgraImage image;
        std::uint64_t size = c.stored_size != 0 ? c.stored_size : c.head.size();
        EXPECT_EQ(classify_entry(c.head, size, image), c.expected) << c.what;
        if (c.expected == ImageKind::image) {
            EXPECT_EQ(image.width, u32_at(c.head, 8)) << c.what;
            EXPECT_EQ(image.height, u32_at(c.head, 12)) << c.what;
        }
    }
}

// ---- build_bmp_header ------------------------------------------------------

TEST(BuildBmpHeader, TwoByTwoFieldByField)
{
    std::uint8_t header[bmp_header_size];
    std::memset(header, 0xaa, sizeof header);   // every byte must be written
    build_bmp_header(header, BgraImage{2, 2}, 32);
    const std::uint8_t expected[bmp_header_size] = {
        'B', 'M',                 // signature
        70, 0, 0, 0,              // file size: 32 + 38
        0, 0, 0, 0,               // reserved
        54, 0, 0, 0,              // offset of the pixel data
        40, 0, 0, 0,              // information header size
        2, 0, 0, 0,               // width
        2, 0, 0, 0,               // height
        1, 0,                     // planes
        32, 0,                    // bits per pixel
        0, 0, 0, 0,               // compression
        0, 0, 0, 0,               // image size
        0, 0, 0, 0,               // horizontal resolution
        0, 0, 0, 0,               // vertical resolution
        0, 0, 0, 0,               // colours used
        0, 0, 0, 0,               // important colours
    };
    EXPECT_EQ(Bytes(header, header + bmp_header_size), Bytes(expected, expected + bmp_header_size));
}

TEST(BuildBmpHeader, LittleEndianFieldsOfALargeImage)
{
    std::uint8_t header[bmp_header_size];
    build_bmp_header(header, BgraImage{0x01020304, 0x00000005}, 0x12345678);
    // File size 0x12345678 + 38 = 0x1234569e.
    EXPECT_EQ(Bytes(header + 2, header + 6), (Bytes{0x9e, 0x56, 0x34, 0x12}));
    EXPECT_EQ(Bytes(header + 18, header + 22), (Bytes{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(Bytes(header + 22, header + 26), (Bytes{0x05, 0x00, 0x00, 0x00}));
}

// ---- rewrite_extension -----------------------------------------------------

struct RewriteCase {
    std::string name;
    std::string shown;    // expected text shown in messages
    std::string system;   // expected path handed to the file system
};

TEST(RewriteExtension, TableOfNames)
{
    const std::vector<RewriteCase> cases = {
        {"pic.tga", "pic.bmp", "pic.bmp"},
        {"pic", "pic.bmp", "pic.bmp"},
        {"pic.tar.gz", "pic.tar.bmp", "pic.tar.bmp"},
        {"dir/pic.x", "dir/pic.bmp", "dir/pic.bmp"},
        {"x.", "x.bmp", "x.bmp"},
        {".hid", ".bmp", ".bmp"},
        {"pic.bmp", "pic.bmp", "pic.bmp"},
        {"a.b/pic", "a.b/pic.bmp", "a.b/pic.bmp"},
        {"a.b\\pic", "a.b\\pic.bmp", "a.b/pic.bmp"},
        {"dir/p.q", "dir/p.bmp", "dir/p.bmp"},
        {"d.x\\e.y/p.q.r", "d.x\\e.y/p.q.bmp", "d.x/e.y/p.q.bmp"},
        {"dir\\.hid", "dir\\.bmp", "dir/.bmp"},
        {"", ".bmp", ".bmp"},
    };
    for (const RewriteCase& c : cases) {
        EntryPath path;
        set_entry_path(path, c.name);
        ASSERT_EQ(rewrite_extension(path), 0) << c.name;
        EXPECT_EQ(std::string(path.shown), c.shown) << c.name;
        EXPECT_EQ(std::string(path.system), c.system) << c.name;
        EXPECT_EQ(path.length, c.shown.size()) << c.name;
    }
}

TEST(RewriteExtension, ResultMustLeaveRoomForTheTerminatingZero)
{
    struct LengthCase {
        std::string name;
        bool fits;
        std::size_t length;   // of the result when it fits
    };
    const std::vector<LengthCase> cases = {
        {std::string(1019, 'a'), true, 1023},              // + ".bmp" = 1023 bytes
        {std::string(1020, 'a'), false, 0},                // + ".bmp" = 1024 bytes
        {std::string(1019, 'a') + ".x", true, 1023},       // 1021 bytes, the extension grows
        {std::string(1020, 'a') + ".x", false, 0},
        {std::string(1000, 'a') + "." + std::string(22, 'x'), true, 1004},  // 1023 bytes, shrinks
    };
    for (const LengthCase& c : cases) {
        EntryPath path;
        set_entry_path(path, c.name);
        if (c.fits) {
            ASSERT_EQ(rewrite_extension(path), 0) << c.name.size();
            EXPECT_EQ(path.length, c.length);
            EXPECT_EQ(std::strlen(path.shown), c.length);
            EXPECT_EQ(std::string(path.shown + c.length - 4), ".bmp");
        } else {
            EXPECT_EQ(rewrite_extension(path), -1) << c.name.size();
            EXPECT_EQ(std::string(path.shown), c.name);   // left unchanged
            EXPECT_EQ(std::string(path.system), c.name);
            EXPECT_EQ(path.length, c.name.size());
        }
    }
}

// ---- write_bmp -------------------------------------------------------------

// The BMP an entry should become, built the obvious way: the header, then the
// source rows taken from the last to the first.
Bytes expected_bmp(const Bytes& entry, std::uint32_t width, std::uint32_t height)
{
    std::uint8_t header[bmp_header_size];
    build_bmp_header(header, BgraImage{width, height}, static_cast<std::uint32_t>(entry.size()));
    Bytes out(header, header + bmp_header_size);
    const std::size_t row = std::size_t{width} * 4;
    for (std::size_t r = height; r-- > 0;)
        out.insert(out.end(), entry.begin() + 16 + static_cast<std::ptrdiff_t>(r * row),
                   entry.begin() + 16 + static_cast<std::ptrdiff_t>((r + 1) * row));
    return out;
}

TEST(WriteBmp, RowsComeOutBottomFirstWhateverTheCopyBufferHolds)
{
    struct RowCase {
        std::uint32_t width;
        std::uint32_t height;
        std::size_t scratch;   // copy buffer size
    };
    const std::vector<RowCase> cases = {
        {3, 5, 12},      // one row per group
        {3, 5, 24},      // two rows per group, one left over
        {3, 5, 4096},    // all rows in one group
        {3, 5, 13},      // a buffer that is not a whole number of rows
        {5, 3, 8},       // rows wider than the buffer: copied one by one
        {1, 5000, 65536},  // more rows than one write takes at once
        {2, 1, 8},       // a single row exactly as wide as the buffer
        {3, 0, 16},      // header only
        {0, 5, 16},      // header only
    };
    for (const RowCase& c : cases) {
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " through " +
                                 std::to_string(c.scratch);
        Bytes entry = bgra_entry(c.width, c.height, std::size_t{c.width} * c.height * 4);
        // The entry sits between other bytes, as in an archive: 23 before, 9 after.
        Bytes archive(23 + entry.size() + 9, 0x22);
        std::fill_n(archive.begin(), 23, std::uint8_t{0x11});
        std::copy(entry.begin(), entry.end(), archive.begin() + 23);
        ScratchFile in;
        ScratchFile out;
        ASSERT_TRUE(in.ok() && out.ok());
        ASSERT_EQ(in.put(archive), 0);

        Bytes scratch(c.scratch);
        IoFailure failure;
        ASSERT_EQ(write_bmp(out.handle(), in.handle(), 23, static_cast<std::uint32_t>(entry.size()), BgraImage{c.width, c.height},
                            scratch, failure),
                  0)
            << what;
        Bytes written = out.contents();
        EXPECT_EQ(written.size(), entry.size() + 38) << what;
        EXPECT_TRUE(written == expected_bmp(entry, c.width, c.height)) << what;
    }
}

TEST(WriteBmp, ArchiveEndingInsideThePixelsIsAReadFailure)
{
    for (std::size_t scratch_size : {std::size_t{4}, std::size_t{8}, std::size_t{4096}}) {
        Bytes entry = bgra_entry(2, 4, 32);
        entry.resize(entry.size() - 5);   // the file ends 5 bytes early
        ScratchFile in;
        ScratchFile out;
        ASSERT_TRUE(in.ok() && out.ok());
        ASSERT_EQ(in.put(entry), 0);
        Bytes scratch(scratch_size);
        IoFailure failure;
        EXPECT_EQ(write_bmp(out.handle(), in.handle(), 0, 48, BgraImage{2, 4}, scratch, failure), -1) << scratch_size;
        EXPECT_EQ(failure.side, IoSide::read) << scratch_size;
        EXPECT_EQ(failure.error, 0) << scratch_size;   // end of file, not a system error
    }
}

}  // namespace
