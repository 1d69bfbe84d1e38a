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
    std::string_view name;
    std::uint32_t size = 0;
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

// Checks the 16-byte archive header against the file's size. header holds
// what could be read from offset 0 (fewer than 16 bytes in a short file).
int check_archive_header(std::span<const std::uint8_t> header, std::uint64_t file_size,
                         IndexLayout& layout, std::string& reason);

// Checks the 32-byte index header read at layout.index_offset and fills in
// the index size and count.
int check_index_header(std::span<const std::uint8_t> index_header, std::uint64_t file_size,
                       IndexLayout& layout, std::string& reason);

// Reads and checks the whole index of the archive open on fd.
// Returns 0, or -1 with error describing the failure.
int read_index(int fd, ArchiveIndex& index, IndexError& error);

// Checks an archive held wholly in memory; the same rules as read_index.
int parse_index(std::span<const std::uint8_t> file, ArchiveIndex& index, IndexError& error);

// Hands out the next entry of a checked index. Returns false after the last.
bool next_entry(const ArchiveIndex& index, EntryCursor& cursor, ArchiveEntry& entry);
