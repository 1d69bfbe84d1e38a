#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Test-side archive writer. Builds archives in the layout tarvok reads:
//
//   offset 0   16-byte archive header, index offset (u32) at +8
//   offset 16  every file entry's data, back to back, in entry order
//   index      32-byte index header (index size u32 at +8, count u32 at +24),
//              count 32-byte records (stored size u32 at +16),
//              count names, each a u16 length and that many bytes, no padding
//
// All integers little-endian. Bytes the reader does not interpret are filled
// with nonzero junk (unless ArchiveKnobs::zero_junk), so a test passing on a
// writer-built archive shows that they are ignored.

// One entry. A directory has stored size 0 and no data (its data are ignored).
// A file entry with empty data also gets stored size 0 and so reads back as a
// directory: the format has no empty files. Names may hold any bytes,
// including zero bytes and backslashes.
struct TestEntry {
    std::string name;
    std::string data;
    bool directory = false;
};

TestEntry dir(std::string name);
TestEntry file(std::string name, std::string data);

// Overrides one entry's field; entry is the 0-based position in the index.
struct StoredSizeOverride {
    std::size_t entry = 0;
    std::uint32_t value = 0;
};

struct NameLengthOverride {
    std::size_t entry = 0;
    std::uint16_t value = 0;
};

// Knobs for malformed (and unusual but valid) archives. Unset fields give a
// well-formed archive. Overrides change only the field written; the bytes
// around it are laid out as for the well-formed archive.
struct ArchiveKnobs {
    std::optional<std::uint32_t> index_offset;   // archive header field
    std::optional<std::uint32_t> index_size;     // index header field
    std::optional<std::uint32_t> count;          // index header field; records and names
                                                 // are still written for every entry
    std::optional<StoredSizeOverride> stored_size;  // one record's stored size field
    std::optional<NameLengthOverride> name_length;  // one name's length field (name bytes unchanged)
    std::optional<std::uint64_t> truncate_to;    // cut the finished archive to this many bytes
    std::string gap_before_index;  // bytes between the last file's data and the index;
                                   // the index offset accounts for them
    std::string index_tail;        // bytes after the last name, counted in the index size
    std::string after_index;       // bytes after the index, not counted in it
    bool zero_junk = false;        // write zeros instead of junk in uninterpreted bytes
};

// One entry as the index records it.
struct IndexItem {
    std::string name;
    std::uint32_t stored_size = 0;
};

// The two fixed-size pieces and the index, shared by every way of writing an
// archive so there is a single implementation of the layout.
std::string archive_header_bytes(std::uint32_t index_offset, bool zero_junk);

// The whole index: header, records, names, knobs.index_tail. Applies the
// index_size, count, stored_size and name_length knobs. Returns -1 with errno
// EINVAL when a name does not fit its 16-bit length field, or EOVERFLOW when
// the index would exceed 4 GiB.
int index_bytes(const std::vector<IndexItem>& items, const ArchiveKnobs& knobs, std::string& out);

// Streaming writer: entry data go to the output as they are added and the
// index is written by stream_finish, so archives of several GiB never sit in
// memory. The output is either a file descriptor (positioned at its start,
// written from offset 0) or a string.
struct ArchiveStream {
    int fd = -1;
    std::string* memory = nullptr;
    std::uint64_t position = 0;       // end of the data written so far
    std::vector<IndexItem> items;
    std::uint64_t index_offset = 0;   // set by stream_finish
    std::uint64_t index_size = 0;     // set by stream_finish
    std::uint64_t archive_size = 0;   // set by stream_finish, after truncate_to
};

// All return 0, or -1 with errno set (EFBIG when a size does not fit its
// 32-bit field, EIO when an input file ends early).
int stream_open_fd(ArchiveStream& stream, int fd);
int stream_open_memory(ArchiveStream& stream, std::string& out);
int stream_directory(ArchiveStream& stream, std::string_view name);
int stream_file(ArchiveStream& stream, std::string_view name, std::string_view data);
// Copies size bytes from in_fd's current position.
int stream_file_from_fd(ArchiveStream& stream, std::string_view name, int in_fd, std::uint64_t size);
// A file entry of size zero bytes. On a file descriptor the bytes are left as
// a hole, so archives with data (or an index) beyond 2 GiB stay cheap on disk.
int stream_zero_file(ArchiveStream& stream, std::string_view name, std::uint64_t size);
int stream_entry(ArchiveStream& stream, const TestEntry& entry);
// Writes knobs.gap_before_index, the index and knobs.after_index, then the
// archive header, then applies knobs.truncate_to.
int stream_finish(ArchiveStream& stream, const ArchiveKnobs& knobs = {});

// The archive for entries, in memory. Aborts with a message when the entries
// cannot be represented (a name of 64 KiB or more), which is a fault in the
// test, not a case to handle.
std::string build_archive(const std::vector<TestEntry>& entries, const ArchiveKnobs& knobs = {});

// Streams the archive for entries into a new file at path (replaced if it exists).
int write_archive(const std::string& path, const std::vector<TestEntry>& entries,
                  const ArchiveKnobs& knobs = {});

// Creates or replaces the file at path with exactly bytes. 0, or -1 with errno.
int write_file(const std::string& path, std::string_view bytes);
