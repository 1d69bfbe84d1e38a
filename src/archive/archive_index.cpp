/*
 * Turns the index at the end of an archive into an in-memory ArchiveIndex, from a descriptor or
 * from memory, and walks its entries. Control runs in a fixed order: the archive header gives the
 * index offset, the index header gives size and count, and those bounds must hold before anything
 * is allocated or sliced by them. Sizes and names are then copied in and checked together by
 * check_entries. next_entry repeats none of those checks, so it may run only on an index for which
 * read_index or parse_index returned 0.
 */
#include "archive/archive_index.h"

#include "base/byte_order.h"
#include "common/io.h"

#include <algorithm>
#include <cerrno>
#include <new>

namespace {

[[nodiscard]] int invalid(std::string& reason, std::string text)
{
    reason = std::move(text);
    return -1;
}

// Takes a 0-based index and reports it 1-based, as ArchiveEntry::number does: index 0 gives "entry
// 1 ...". The sum is done in 64 bits so that the largest index cannot wrap to 0.
std::string entry_reason(std::uint32_t index, const char* what)
{
    return "entry " + std::to_string(static_cast<std::uint64_t>(index) + 1) + " " + what;
}

// reason is taken by value because callers pass error.reason itself: the copy is complete before
// the move writes back into the same string.
[[nodiscard]] int set_invalid(IndexError& error, std::string reason)
{
    error.kind = IndexErrorKind::invalid;
    error.reason = std::move(reason);
    return -1;
}

// An index body up to this size is read with one call.
constexpr std::uint64_t whole_body_read = 1 << 20;

// Widened before multiplying: 134217728 records of 32 bytes are already 2^32 bytes, which 32 bits
// would turn into 0.
std::uint64_t records_size(const IndexLayout& layout)
{
    return static_cast<std::uint64_t>(layout.count) * index_record_size;
}

// Makes room for the sizes and the names of an index whose header has been
// checked (so the records fit in the body).
[[nodiscard]] int allocate_index(ArchiveIndex& index, IndexError& error)
{
    // Cannot wrap below zero once check_index_header has passed. An index size of 200 with 3
    // records leaves 200 - 32 - 96 = 72 bytes of names.
    index.names_size = index.layout.index_size - index_header_size - records_size(index.layout);
    // One spare element keeps each pointer valid for an empty index.
    index.sizes.reset(new (std::nothrow) std::uint32_t[index.layout.count + std::size_t{1}]);
    index.names.reset(new (std::nothrow) std::uint8_t[index.names_size + 1]);
    if (!index.sizes || !index.names) {
        error.kind = IndexErrorKind::out_of_memory;
        return -1;
    }
    return 0;
}

// Keeps the stored size of each of the records in bytes, which hold
// records first to first + count.
void take_sizes(ArchiveIndex& index, std::span<const std::uint8_t> bytes, std::uint32_t first, std::uint32_t count)
{
    // i counts within bytes, first + i within the whole index: with first 2048, i = 1 reads the
    // size at byte 32 + 16 = 48 and stores it in sizes[2049].
    for (std::uint32_t i = 0; i < count; ++i)
        index.sizes[first + i] = get_u32(bytes.data() + static_cast<std::uint64_t>(i) * index_record_size + record_size_field);
}

// The checks of the names and data, entry by entry, given each entry's size.
template <typename SizeOf>
[[nodiscard]] int check_entries(const IndexLayout& layout, SizeOf size_of, std::span<const std::uint8_t> names, std::string& reason)
{
    // At the top of each pass position is at most names.size(), so the sums below cannot wrap.
    std::uint64_t position = 0;
    // Data are taken to lie back to back in index order, starting right after the archive header,
    // so an entry's place follows from the sizes before it.
    std::uint64_t data_end = archive_header_size;
    for (std::uint32_t i = 0; i < layout.count; ++i) {
        // get_u16 checks no bounds, so both length bytes must be known to exist first. In 7 bytes
        // of names, a first name of length 3 moves position to 5; the next length just fits, but
        // any nonzero value then fails the second check.
        if (position + 2 > names.size())
            return invalid(reason, entry_reason(i, "name length runs past end of index"));
        std::uint64_t length = get_u16(names.data() + position);
        if (position + 2 + length > names.size())
            return invalid(reason, entry_reason(i, "name runs past end of index"));
        position += 2 + length;
        // Compared after each addition, so the sum stays far from overflow and the first offending
        // entry is named. Sizes 10 and 5 give 26, then 31: an index at 31 passes, one at 30 fails
        // at entry 2.
        data_end += size_of(i);
        if (data_end > layout.index_offset)
            return invalid(reason, entry_reason(i, "data overlap the index"));
    }
    return 0;
}

[[nodiscard]] int check_index(ArchiveIndex& index, IndexError& error)
{
    const std::uint32_t* sizes = index.sizes.get();
    if (check_entries(index.layout, [sizes](std::uint32_t i) { return sizes[i]; },
                      std::span<const std::uint8_t>(index.names.get(), index.names_size), error.reason) != 0)
        return set_invalid(error, error.reason);
    return 0;
}

}  // namespace

namespace {

// The archive header's rule that holds whatever follows the header: the
// index lies past it. header holds its 16 bytes.
[[nodiscard]] int check_index_offset(std::span<const std::uint8_t> header, IndexLayout& layout, std::string& reason)
{
    layout.index_offset = get_u32(header.data() + header_index_offset_field);
    // An offset of exactly 16 is accepted: the index then follows the header directly, which
    // leaves room for entries of size 0 only.
    if (layout.index_offset < archive_header_size)
        return invalid(reason, "index offset points into the archive header");
    return 0;
}

// The index header's rule that holds wherever it lies and comes before the
// file's length is asked: its size covers the header itself. index_header
// holds its 32 bytes.
[[nodiscard]] int check_index_fields(std::span<const std::uint8_t> index_header, IndexLayout& layout, std::string& reason)
{
    layout.index_size = get_u32(index_header.data() + index_size_field);
    layout.count = get_u32(index_header.data() + index_count_field);
    // Later code subtracts index_header_size from this size without asking again; a smaller value
    // would wrap to a huge body length. Exactly 32 passes and means an empty body.
    if (layout.index_size < index_header_size)
        return invalid(reason, "index size smaller than the 32-byte index header");
    return 0;
}

}  // namespace

int check_archive_header(std::span<const std::uint8_t> header, std::uint64_t file_size,
                         IndexLayout& layout, std::string& reason)
{
    // Both lengths matter: file_size is what the file claims to hold, header.size() what may be
    // touched when the offset field is read.
    if (file_size < archive_header_size || header.size() < archive_header_size)
        return invalid(reason, "file shorter than its 16-byte header");
    if (check_index_offset(header, layout, reason) != 0)
        return -1;
    if (index_header_end(layout) > file_size)
        return invalid(reason, "index header runs past end of file");
    return 0;
}

int check_index_header(std::span<const std::uint8_t> index_header, std::uint64_t file_size,
                       IndexLayout& layout, std::string& reason)
{
    if (index_header.size() < index_header_size)
        return invalid(reason, "index header runs past end of file");
    if (check_index_fields(index_header, layout, reason) != 0)
        return -1;
    if (index_end(layout) > file_size)
        return invalid(reason, "index runs past end of file");
    // Limits count by bytes that lie inside the file, before allocate_index relies on it. An index
    // size of 96 has room for two records, so a count of 3 fails.
    if (static_cast<std::uint64_t>(layout.count) * index_record_size > layout.index_size - index_header_size)
        return invalid(reason, "entry count too large for the index");
    return 0;
}

// needed is set before each step that may return, so a 0 return always leaves a usable target.
// With the index at 100 and 200 bytes long, successive calls with enough bytes give 16 or more:
// first 132, then 300.
int archive_length_needed(int fd, std::uint64_t length, std::uint64_t& needed, IndexError& error)
{
    needed = archive_header_size;
    if (length < needed)
        return 0;
    IoFailure failure;
    IndexLayout layout;
    std::uint8_t header[archive_header_size];
    if (pread_full(fd, header, 0, failure) != 0)
        return set_read_failed(error, failure.error);
    if (check_index_offset(header, layout, error.reason) != 0)
        return set_invalid(error, error.reason);
    needed = index_header_end(layout);
    if (length < needed)
        return 0;
    std::uint8_t index_header[index_header_size];
    if (pread_full(fd, index_header, layout.index_offset, failure) != 0)
        return set_read_failed(error, failure.error);
    if (check_index_fields(index_header, layout, error.reason) != 0)
        return set_invalid(error, error.reason);
    needed = index_end(layout);
    return 0;
}

int read_index(int fd, ArchiveIndex& index, IndexError& error)
{
    sys::NodeInfo info;
    if (sys::inspect(fd, info) != 0)
        return set_read_failed(error, errno);
    // All bounds are judged against this one size. Should the file shrink afterwards, the reads
    // below fail with error 0 instead.
    const std::uint64_t file_size = info.size;

    IoFailure failure;
    std::uint8_t header[archive_header_size];
    // For a short file the span is empty, so pread_full succeeds without reading and
    // check_archive_header reports the archive as invalid; asking for 16 bytes would give
    // read_failed.
    std::span<std::uint8_t> header_bytes(header, file_size < archive_header_size ? 0 : sizeof header);
    if (pread_full(fd, header_bytes, 0, failure) != 0)
        return set_read_failed(error, failure.error);
    if (check_archive_header(header_bytes, file_size, index.layout, error.reason) != 0)
        return set_invalid(error, error.reason);

    std::uint8_t index_header[index_header_size];
    if (pread_full(fd, index_header, index.layout.index_offset, failure) != 0)
        return set_read_failed(error, failure.error);
    if (check_index_header(index_header, file_size, index.layout, error.reason) != 0)
        return set_invalid(error, error.reason);

    if (allocate_index(index, error) != 0)
        return -1;
    const std::uint64_t records_offset = index.layout.index_offset + index_header_size;
    const std::uint64_t body_size = index.layout.index_size - index_header_size;
    if (body_size <= whole_body_read) {
        // A small index is read in one go, then its records dropped.
        std::unique_ptr<std::uint8_t[]> body(new (std::nothrow) std::uint8_t[body_size + 1]);
        if (!body) {
            error.kind = IndexErrorKind::out_of_memory;
            return -1;
        }
        std::span<std::uint8_t> bytes(body.get(), static_cast<std::size_t>(body_size));
        // A failure from here on leaves index allocated but not fully filled, so its contents
        // count only after a 0 return.
        if (pread_full(fd, bytes, records_offset, failure) != 0)
            return set_read_failed(error, failure.error);
        take_sizes(index, bytes, 0, index.layout.count);
        const std::span<const std::uint8_t> names = bytes.subspan(static_cast<std::size_t>(records_size(index.layout)));
        std::copy(names.begin(), names.end(), index.names.get());
        return check_index(index, error);
    }
    // The records of a large index pass through a small buffer, which keeps
    // only their sizes.
    constexpr std::uint32_t records_per_read = 2048;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[records_per_read * index_record_size]);
    if (!buffer) {
        error.kind = IndexErrorKind::out_of_memory;
        return -1;
    }
    for (std::uint32_t first = 0; first < index.layout.count;) {
        // The last batch takes what remains: 5000 records are read as 2048, 2048 and 904.
        const std::uint32_t count = std::min(records_per_read, index.layout.count - first);
        std::span<std::uint8_t> records(buffer.get(), count * index_record_size);
        if (pread_full(fd, records, records_offset + static_cast<std::uint64_t>(first) * index_record_size, failure) != 0)
            return set_read_failed(error, failure.error);
        take_sizes(index, records, first, count);
        first += count;
    }
    // Names go straight into their final place, which spares a large index a second copy of them.
    std::span<std::uint8_t> names(index.names.get(), index.names_size);
    if (pread_full(fd, names, records_offset + records_size(index.layout), failure) != 0)
        return set_read_failed(error, failure.error);
    return check_index(index, error);
}

int parse_index(std::span<const std::uint8_t> file, ArchiveIndex& index, IndexError& error)
{
    const std::uint64_t file_size = file.size();
    // first() must not ask for more than the span holds, hence the min; a shorter span is then
    // rejected by the check.
    if (check_archive_header(file.first(std::min<std::size_t>(file.size(), archive_header_size)), file_size,
                             index.layout, error.reason) != 0)
        return set_invalid(error, error.reason);
    // This subspan is within bounds only because check_archive_header has passed, just as the
    // body's below depends on check_index_header.
    if (check_index_header(file.subspan(index.layout.index_offset, index_header_size), file_size, index.layout,
                           error.reason) != 0)
        return set_invalid(error, error.reason);
    if (allocate_index(index, error) != 0)
        return -1;
    const std::span<const std::uint8_t> body =
        file.subspan(index.layout.index_offset + index_header_size, index.layout.index_size - index_header_size);
    take_sizes(index, body, 0, index.layout.count);
    const std::span<const std::uint8_t> names = body.subspan(static_cast<std::size_t>(records_size(index.layout)));
    std::copy(names.begin(), names.end(), index.names.get());
    return check_index(index, error);
}

bool next_entry(const ArchiveIndex& index, EntryCursor& cursor, ArchiveEntry& entry)
{
    // The cursor is left unchanged at the end, so further calls keep returning false.
    if (cursor.next >= index.layout.count)
        return false;
    const std::uint8_t* names = index.names.get();
    std::uint64_t length = get_u16(names + cursor.name_position);
    entry.number = cursor.next + 1;
    entry.size = index.sizes[cursor.next];
    // The view points into index.names and is valid only while index keeps that buffer.
    entry.name = std::string_view(reinterpret_cast<const char*>(names + cursor.name_position + 2), length);
    // Taken before the cursor advances: sizes 10 and 5 give data offsets 16 and 26.
    entry.data_offset = cursor.data_offset;
    cursor.data_offset += entry.size;
    cursor.name_position += 2 + length;
    ++cursor.next;
    return true;
}
