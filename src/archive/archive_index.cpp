#include "archive/archive_index.h"

#include "common/byte_order.h"
#include "common/io.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <sys/stat.h>

namespace {

int invalid(std::string& reason, std::string text)
{
    reason = std::move(text);
    return -1;
}

std::string entry_reason(std::uint32_t index, const char* what)
{
    return "entry " + std::to_string(static_cast<std::uint64_t>(index) + 1) + " " + what;
}

int set_invalid(IndexError& error, std::string reason)
{
    error.kind = IndexErrorKind::invalid;
    error.reason = std::move(reason);
    return -1;
}

int allocate_body(ArchiveIndex& index, IndexError& error)
{
    index.body_size = index.layout.index_size - index_header_size;
    // One spare byte keeps the pointer valid for an empty body.
    index.body.reset(new (std::nothrow) std::uint8_t[index.body_size + 1]);
    if (!index.body) {
        error.kind = IndexErrorKind::out_of_memory;
        return -1;
    }
    return 0;
}

}  // namespace

int check_archive_header(std::span<const std::uint8_t> header, std::uint64_t file_size,
                         IndexLayout& layout, std::string& reason)
{
    if (file_size < archive_header_size || header.size() < archive_header_size)
        return invalid(reason, "file shorter than its 16-byte header");
    layout.index_offset = get_u32(header.data() + header_index_offset_field);
    if (layout.index_offset < archive_header_size)
        return invalid(reason, "index offset points into the archive header");
    if (layout.index_offset + index_header_size > file_size)
        return invalid(reason, "index header runs past end of file");
    return 0;
}

int check_index_header(std::span<const std::uint8_t> index_header, std::uint64_t file_size,
                       IndexLayout& layout, std::string& reason)
{
    if (index_header.size() < index_header_size)
        return invalid(reason, "index header runs past end of file");
    layout.index_size = get_u32(index_header.data() + index_size_field);
    layout.count = get_u32(index_header.data() + index_count_field);
    if (layout.index_size < index_header_size)
        return invalid(reason, "index size smaller than the 32-byte index header");
    if (layout.index_offset + layout.index_size > file_size)
        return invalid(reason, "index runs past end of file");
    if (static_cast<std::uint64_t>(layout.count) * index_record_size > layout.index_size - index_header_size)
        return invalid(reason, "entry count too large for the index");
    return 0;
}

int check_index_body(const IndexLayout& layout, std::span<const std::uint8_t> body, std::string& reason)
{
    const std::uint64_t records_size = static_cast<std::uint64_t>(layout.count) * index_record_size;
    if (records_size > body.size())
        return invalid(reason, "entry count too large for the index");
    std::uint64_t position = records_size;
    std::uint64_t data_end = archive_header_size;
    for (std::uint32_t i = 0; i < layout.count; ++i) {
        if (position + 2 > body.size())
            return invalid(reason, entry_reason(i, "name length runs past end of index"));
        std::uint64_t length = get_u16(body.data() + position);
        if (position + 2 + length > body.size())
            return invalid(reason, entry_reason(i, "name runs past end of index"));
        position += 2 + length;
        data_end += get_u32(body.data() + static_cast<std::uint64_t>(i) * index_record_size + record_size_field);
        if (data_end > layout.index_offset)
            return invalid(reason, entry_reason(i, "data overlap the index"));
    }
    return 0;
}

int read_index(int fd, ArchiveIndex& index, IndexError& error)
{
    auto read_failed = [&error](int number) {
        error.kind = IndexErrorKind::read_failed;
        error.error = number;
        return -1;
    };
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return read_failed(errno);
    const std::uint64_t file_size = static_cast<std::uint64_t>(info.st_size);

    IoFailure failure;
    std::uint8_t header[archive_header_size];
    std::span<std::uint8_t> header_bytes(header, file_size < archive_header_size ? 0 : sizeof header);
    if (pread_full(fd, header_bytes, 0, failure) != 0)
        return read_failed(failure.error);
    if (check_archive_header(header_bytes, file_size, index.layout, error.reason) != 0)
        return set_invalid(error, error.reason);

    std::uint8_t index_header[index_header_size];
    if (pread_full(fd, index_header, index.layout.index_offset, failure) != 0)
        return read_failed(failure.error);
    if (check_index_header(index_header, file_size, index.layout, error.reason) != 0)
        return set_invalid(error, error.reason);

    if (allocate_body(index, error) != 0)
        return -1;
    std::span<std::uint8_t> body(index.body.get(), index.body_size);
    if (pread_full(fd, body, index.layout.index_offset + index_header_size, failure) != 0)
        return read_failed(failure.error);
    if (check_index_body(index.layout, body, error.reason) != 0)
        return set_invalid(error, error.reason);
    return 0;
}

int parse_index(std::span<const std::uint8_t> file, ArchiveIndex& index, IndexError& error)
{
    const std::uint64_t file_size = file.size();
    if (check_archive_header(file.first(std::min<std::size_t>(file.size(), archive_header_size)), file_size,
                             index.layout, error.reason) != 0)
        return set_invalid(error, error.reason);
    if (check_index_header(file.subspan(index.layout.index_offset, index_header_size), file_size, index.layout,
                           error.reason) != 0)
        return set_invalid(error, error.reason);
    if (allocate_body(index, error) != 0)
        return -1;
    std::span<const std::uint8_t> body = file.subspan(index.layout.index_offset + index_header_size, index.body_size);
    std::copy(body.begin(), body.end(), index.body.get());
    if (check_index_body(index.layout, body, error.reason) != 0)
        return set_invalid(error, error.reason);
    return 0;
}

EntryCursor first_entry(const ArchiveIndex& index)
{
    EntryCursor cursor;
    cursor.name_position = static_cast<std::uint64_t>(index.layout.count) * index_record_size;
    return cursor;
}

bool next_entry(const ArchiveIndex& index, EntryCursor& cursor, ArchiveEntry& entry)
{
    if (cursor.next >= index.layout.count)
        return false;
    const std::uint8_t* body = index.body.get();
    std::uint64_t length = get_u16(body + cursor.name_position);
    entry.number = cursor.next + 1;
    entry.size = get_u32(body + static_cast<std::uint64_t>(cursor.next) * index_record_size + record_size_field);
    entry.name = std::string_view(reinterpret_cast<const char*>(body + cursor.name_position + 2), length);
    entry.data_offset = cursor.data_offset;
    cursor.data_offset += entry.size;
    cursor.name_position += 2 + length;
    ++cursor.next;
    return true;
}
