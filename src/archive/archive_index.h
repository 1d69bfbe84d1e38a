#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Fixed sizes of the archive's on-disk records.
constexpr std::uint64_t archive_header_size = 16;
constexpr std::uint64_t index_header_size = 32;
constexpr std::uint64_t index_record_size = 32;
constexpr std::uint64_t record_size_field = 16;       // stored size within a record
constexpr std::uint64_t header_index_offset_field = 8; // index offset within the archive header
constexpr std::uint64_t index_size_field = 8;         // within the index header
constexpr std::uint64_t index_count_field = 24;       // within the index header

// Where the index lies and how many entries it claims, from the two headers.
struct IndexLayout {
    std::uint64_t index_offset = 0;
    std::uint64_t index_size = 0;   // includes the 32-byte index header
    std::uint32_t count = 0;
};

// The index held in memory for the whole run, already checked for
// consistency: what the run needs of each record, its stored size, and the
// names as they are stored after the records (per entry a u16 length, then
// the bytes). The records themselves are not kept, so an index of many
// entries costs 4 bytes per entry besides its names.
struct ArchiveIndex {
    IndexLayout layout;
    std::unique_ptr<std::uint32_t[]> sizes;   // layout.count stored sizes, in index order
    std::unique_ptr<std::uint8_t[]> names;    // the names region
    std::uint64_t names_size = 0;
};

// One entry as the run hands it on. name holds the stored bytes, which may
// contain a zero byte; size 0 marks a directory.
struct ArchiveEntry {
    std::uint32_t number = 0;         // 1-based position in the index
    std::uint32_t size = 0;
    std::string_view name;
    std::uint64_t data_offset = 0;    // absolute offset of the entry's data
};

// Walks the entries of a checked index in order; a cursor as constructed
// stands before the first entry.
struct EntryCursor {
    std::uint32_t next = 0;
    std::uint64_t name_position = 0;  // offset in the names region of the next name
    std::uint64_t data_offset = archive_header_size;
};

enum class IndexErrorKind { none, invalid, read_failed, out_of_memory };

struct IndexError {
    IndexErrorKind kind = IndexErrorKind::none;
    std::string reason;   // what is wrong, for invalid archives
    int error = 0;        // errno for read failures, 0 on an unexpected end of file
};

// Fills error in for a read that failed with number (0: the file ended
// early). Returns -1.
inline int set_read_failed(IndexError& error, int number)
{
    error.kind = IndexErrorKind::read_failed;
    error.error = number;
    return -1;
}

// Where the index header ends, and where the index ends: no byte of the
// archive past the latter is ever read.
inline std::uint64_t index_header_end(const IndexLayout& layout)
{
    return layout.index_offset + index_header_size;
}
inline std::uint64_t index_end(const IndexLayout& layout)
{
    return layout.index_offset + layout.index_size;
}

// Checks the 16-byte archive header against the file's size. header holds
// what could be read from offset 0 (fewer than 16 bytes in a short file).
// The rules, in the order they are checked: the file holds the header, the
// index offset lies past it, the index header lies inside the file.
[[nodiscard]] int check_archive_header(std::span<const std::uint8_t> header, std::uint64_t file_size,
                         IndexLayout& layout, std::string& reason);

// Checks the 32-byte index header read at layout.index_offset and fills in
// the index size and count. The rules, in order: the file holds the index
// header, its index size covers at least the header, the index lies inside
// the file, the records fit in the index. An archive read front to back is
// judged by the second as soon as the index header is in; the others once
// it reaches the end of the index, or ends before.
[[nodiscard]] int check_index_header(std::span<const std::uint8_t> index_header, std::uint64_t file_size,
                       IndexLayout& layout, std::string& reason);

// For an archive read front to back, whose length is not known until it
// ends: given its first length bytes, readable from fd, sets needed to the
// length it must reach before more can be told by the headers. That is 16
// until the archive header is in, then the end of the index header, then
// the end of the index, past which nothing of the archive is used. Returns
// 0, or -1 with error set: invalid when the bytes so far break a rule
// whatever follows them (with the reason the same bytes and more in a file
// give), read_failed when fd could not be read. Once the archive reaches
// needed, or ends before, read_index on those bytes judges the rest.
[[nodiscard]] int archive_length_needed(int fd, std::uint64_t length, std::uint64_t& needed, IndexError& error);

// Reads and checks the whole index of the archive open on fd.
// Returns 0, or -1 with error describing the failure.
[[nodiscard]] int read_index(int fd, ArchiveIndex& index, IndexError& error);

// Checks an archive held wholly in memory; the same rules as read_index.
[[nodiscard]] int parse_index(std::span<const std::uint8_t> file, ArchiveIndex& index, IndexError& error);

// Hands out the next entry of a checked index. Returns false after the last.
[[nodiscard]] bool next_entry(const ArchiveIndex& index, EntryCursor& cursor, ArchiveEntry& entry);
