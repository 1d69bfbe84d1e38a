// The I/O loops under every entry: reading at least a minimum, positioned
// writes of many pieces, placing the copy buffer, and copy_span on both of
// its paths (kernel copy when source and destination share their page
// offset, the buffer otherwise); the anonymous file a streamed archive is
// copied into; growing the descriptor table ahead.

#include "common/io.h"
#include "common/unique_fd.h"
#include "support/scratch_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes whose values follow their position, so a misplaced byte shows.
Bytes pattern(std::size_t length)
{
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
    return out;
}

void put_file(ScratchFile& file, const Bytes& bytes)
{
    ASSERT_EQ(file.put(bytes), 0);
}

TEST(PreadAtLeast, StopsAtEndOfFileOnceTheMinimumIsIn)
{
    ScratchFile in;
    ASSERT_TRUE(in.ok());
    const Bytes data = pattern(100);
    put_file(in, data);
    struct Case {
        std::uint64_t offset;
        std::size_t minimum;
        std::size_t capacity;
        int status;
        std::size_t got;
    };
    const std::vector<Case> cases = {
        {0, 50, 200, 0, 100},    // the file ends before the buffer: what is there
        {0, 100, 200, 0, 100},   // the minimum is exactly the rest of the file
        {10, 5, 20, 0, 20},      // the buffer fills before the file ends
        {0, 101, 200, -1, 0},    // one byte short of the minimum
        {100, 1, 8, -1, 0},      // nothing left at all
        {40, 0, 0, 0, 0},        // nothing asked, nothing read
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.offset) + "/" + std::to_string(c.minimum) + "/" +
                                 std::to_string(c.capacity);
        Bytes buffer(c.capacity);
        std::size_t got = 12345;
        IoFailure failure;
        EXPECT_EQ(pread_at_least(in.handle(), buffer, c.offset, c.minimum, got, failure), c.status) << what;
        if (c.status == 0) {
            ASSERT_EQ(got, c.got) << what;
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got),
                                   data.begin() + static_cast<std::ptrdiff_t>(c.offset)))
                << what;
        } else {
            EXPECT_EQ(failure.side, IoSide::read) << what;
            EXPECT_EQ(failure.error, 0) << what;   // end of file, not a system error
        }
    }
}

// Where a copy's destination lies 1 to 63 bytes past its source, modulo the
// page size, it runs at half speed; the buffer must avoid that for both
// copies (file to buffer, buffer to file).
bool slow_pair(std::uint64_t destination, std::uint64_t source)
{
    std::uint64_t ahead = (destination - source) % 4096;
    return ahead > 0 && ahead < 64;
}

TEST(CopyBufferFor, AvoidsSlowPageOffsetsAndKeepsWholeUnits)
{
    Bytes scratch(1 << 20);
    const std::uint64_t base = reinterpret_cast<std::uintptr_t>(scratch.data());
    for (std::uint64_t source : {0ull, 16ull, 4088ull, 4095ull, 2048ull, 2100ull, 16ull + 3 * 4096ull}) {
        for (std::uint64_t destination : {0ull, 8ull, 54ull, 4090ull}) {
            const std::string what = std::to_string(source) + " -> " + std::to_string(destination);
            std::span<std::uint8_t> buffer = copy_buffer_for(scratch, source, destination);
            const std::uint64_t start = reinterpret_cast<std::uintptr_t>(buffer.data());
            ASSERT_GE(start, base) << what;
            ASSERT_LE(start - base + buffer.size(), scratch.size()) << what;
            // Whole 64 KiB units, the most that fit after the start.
            EXPECT_EQ(buffer.size() % copy_chunk_unit, 0u) << what;
            EXPECT_GT(buffer.size() + copy_chunk_unit, scratch.size() - (start - base)) << what;
            EXPECT_FALSE(slow_pair(start, source)) << what;
            EXPECT_FALSE(slow_pair(destination, start)) << what;
        }
    }
    // Room for less than a unit: whole pages.
    Bytes pages(5 * 4096);
    for (std::uint64_t source : {0ull, 16ull})
        EXPECT_EQ(copy_buffer_for(pages, source, 0).size() % 4096, 0u) << source;
    // Too small to give up a page: left as it is.
    Bytes small(8191);
    EXPECT_EQ(copy_buffer_for(small, 16, 0).data(), small.data());
    EXPECT_EQ(copy_buffer_for(small, 16, 0).size(), small.size());
}

TEST(CopyRange, CopiesExactlyTheRangeOnEveryPath)
{
    const Bytes data = pattern(3 * 1024 * 1024 + 4096 * 2 + 77);
    ScratchFile in;
    ASSERT_TRUE(in.ok());
    put_file(in, data);
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::size_t scratch;
    };
    const std::vector<Case> cases = {
        {4096, 3 * 1024 * 1024 + 5, 1 << 20},   // same page offset: the kernel copies
        {16, 3 * 1024 * 1024 + 5, 1 << 20},     // unaligned: through the buffer, several chunks
        {4088, 2 * 1024 * 1024, 1 << 20},       // 8 bytes before a page: the half-page placement
        {5, 1, 1 << 20},                        // a single byte
        {3, 100000, 7},                         // a buffer too small to place
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.offset) + "+" + std::to_string(c.length) + " via " +
                                 std::to_string(c.scratch);
        ScratchFile out;
        ASSERT_TRUE(out.ok());
        Bytes scratch(c.scratch);
        IoFailure failure;
        ASSERT_EQ(copy_span(in.handle(), c.offset, c.length, out.handle(), 0, scratch, failure), 0) << what;
        Bytes written = out.contents();
        ASSERT_EQ(written.size(), c.length) << what;
        EXPECT_TRUE(std::equal(written.begin(), written.end(), data.begin() + static_cast<std::ptrdiff_t>(c.offset)))
            << what;
    }
}

TEST(PwritevFull, WritesThePiecesInOrderAtTheOffsetAndLeavesThePosition)
{
    const Bytes data = pattern(3 * 4096 + 7);
    ScratchFile out;
    ASSERT_TRUE(out.ok());
    IoFailure failure;
    const std::uint8_t start[] = {'a', 'b', 'c'};
    ASSERT_EQ(write_full(out.handle(), start, failure), 0);
    // Pieces of uneven sizes, one of them empty, written well past the end.
    const IoPiece pieces[] = {{data.data(), 5}, {data.data() + 5, 0}, {data.data() + 5, 4096}, {data.data() + 4101, data.size() - 4101}};
    const std::uint64_t offset = 10000;
    ASSERT_EQ(pwritev_full(out.handle(), pieces, offset, failure), 0);
    EXPECT_EQ(out.position(), 3u);
    Bytes expected(offset + data.size(), 0);
    std::copy(start, start + 3, expected.begin());
    std::copy(data.begin(), data.end(), expected.begin() + offset);
    EXPECT_TRUE(out.contents() == expected);
}

TEST(CopyRange, SourceEndingEarlyIsAReadFailure)
{
    const Bytes data = pattern(2 * 1024 * 1024);
    ScratchFile in;
    ASSERT_TRUE(in.ok());
    put_file(in, data);
    for (std::uint64_t offset : {4096ull, 16ull}) {
        ScratchFile out;
        Bytes scratch(1 << 20);
        IoFailure failure;
        EXPECT_EQ(copy_span(in.handle(), offset, data.size(), out.handle(), 0, scratch, failure), -1) << offset;
        EXPECT_EQ(failure.side, IoSide::read) << offset;
        EXPECT_EQ(failure.error, 0) << offset;
    }
}

}  // namespace

TEST(AnonymousFile, TakesWritesAndReadsThemBackThroughASecondHandle)
{
    // The copy of a streamed archive: workers read it through handles of
    // their own, as they read any archive.
    UniqueFd file(sys::create_temporary_file());
    ASSERT_GE(file.fd, 0) << sys::error_text(errno);
    EXPECT_FALSE(sys::is_stream(file.fd));
    const Bytes data = pattern(3 * 65536 + 17);
    IoFailure failure;
    ASSERT_EQ(write_full(file.fd, data, failure), 0) << sys::error_text(failure.error);

    UniqueFd reader(sys::reopen_for_reading(file.fd));
    ASSERT_GE(reader.fd, 0);
    sys::NodeInfo info;
    ASSERT_EQ(sys::inspect(reader.fd, info), 0);
    EXPECT_EQ(info.kind, sys::NodeKind::regular);
    EXPECT_EQ(info.size, data.size());
    Bytes back(data.size());
    ASSERT_EQ(pread_full(reader.fd, back, 0, failure), 0) << sys::error_text(failure.error);
    EXPECT_EQ(back, data);
}

namespace {

// The size of this process's descriptor table as Linux reports it, or 0
// where it reports none.
std::uint64_t descriptor_table_size()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "FDSize:" && status >> word)
            return std::stoull(word);
    return 0;
}

}  // namespace

TEST(ReserveHandles, GrowsTheTableAndLeavesNothingOpen)
{
    // Where the system sets no limit on handles (Windows) nothing is grown.
    const std::uint64_t limit = sys::handle_limit();
    const std::uint64_t before = descriptor_table_size();
    if (before == 0 || limit == UINT64_MAX)
        GTEST_SKIP() << "no descriptor table to grow here";
    UniqueFd file(sys::create_temporary_file());
    ASSERT_GE(file.fd, 0);
    const std::uint64_t count = std::min<std::uint64_t>(limit, std::max<std::uint64_t>(before * 4, 1000));
    if (count <= before)
        GTEST_SKIP() << "the limit on open files leaves the table nothing to grow";
    const std::uint64_t open_before = sys::open_handles();
    ASSERT_EQ(sys::reserve_handles(file.fd, count), 0) << sys::error_text(errno);
    EXPECT_GE(descriptor_table_size(), count);
    EXPECT_EQ(sys::open_handles(), open_before);
    errno = 0;
    EXPECT_EQ(sys::reserve_handles(file.fd, limit + 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sys::open_handles(), open_before);
}

TEST(ReadNext, ReadsAStreamToItsEnd)
{
    const Bytes data = pattern(40000);
    FilledPipe pipe(data);
    ASSERT_NE(pipe.handle(), -1);
    EXPECT_TRUE(sys::is_stream(pipe.handle()));
    Bytes back;
    std::uint8_t chunk[7000];
    for (int reads = 0; reads < 1000; ++reads) {
        const std::int64_t got = sys::read_next(pipe.handle(), chunk, sizeof chunk);
        ASSERT_GE(got, 0) << sys::error_text(errno);
        if (got == 0)
            break;
        back.insert(back.end(), chunk, chunk + got);
    }
    EXPECT_EQ(back, data);

    ScratchFile file;
    ASSERT_TRUE(file.ok());
    EXPECT_FALSE(sys::is_stream(file.handle()));
}
