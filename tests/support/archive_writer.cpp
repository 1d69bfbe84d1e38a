/*
 * Builds test archives, either in a string or through a file descriptor, with one code path for
 * both. Opening a stream reserves 16 bytes for the archive header; adding an entry records its
 * name and size and appends its data; finishing serialises the recorded items as the index, then
 * goes back to fill in the header and cuts the result if asked. The position kept in the stream
 * ties this together: it counts the bytes put out so far and gives the index offset. So the order
 * is open, add, finish. The whole-archive functions run that sequence over a list of entries.
 */
#include "support/archive_writer.h"

#include "base/byte_order.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

namespace {

// The few file calls that differ in the Windows C library, where the tests
// of pure parts build archives too: files are opened in binary mode and kept
// from child processes, offsets are 64-bit through the *i64 calls, and a
// positioned write is a seek and a write (nothing else writes meanwhile).
#ifdef _WIN32
constexpr int open_flags = O_BINARY | O_NOINHERIT;
using file_offset = long long;

file_offset seek(int fd, file_offset offset, int whence)
{
    return ::_lseeki64(fd, offset, whence);
}

// One call moves at most 1 GiB, as its count is an unsigned int.
unsigned chunk(std::size_t length)
{
    return static_cast<unsigned>(length < 0x40000000 ? length : 0x40000000);
}

ssize_t write_some(int fd, const char* data, std::size_t length)
{
    return ::write(fd, data, chunk(length));
}

ssize_t read_some(int fd, char* data, std::size_t length)
{
    return ::read(fd, data, chunk(length));
}

ssize_t write_at(int fd, const char* data, std::size_t length, file_offset offset)
{
    // This moves the descriptor's own position, unlike pwrite. That does no harm because the
    // header is written after the last append.
    if (seek(fd, offset, SEEK_SET) < 0)
        return -1;
    return write_some(fd, data, length);
}

int cut(int fd, file_offset length)
{
    // _chsize_s returns the error code itself, so it is turned into the 0 or -1 with errno that
    // ftruncate gives.
    errno = ::_chsize_s(fd, length);
    return errno == 0 ? 0 : -1;
}
#else
constexpr int open_flags = O_CLOEXEC;
using file_offset = off_t;

file_offset seek(int fd, file_offset offset, int whence)
{
    return ::lseek(fd, offset, whence);
}

ssize_t write_some(int fd, const char* data, std::size_t length)
{
    return ::write(fd, data, length);
}

ssize_t read_some(int fd, char* data, std::size_t length)
{
    return ::read(fd, data, length);
}

ssize_t write_at(int fd, const char* data, std::size_t length, file_offset offset)
{
    return ::pwrite(fd, data, length, offset);
}

int cut(int fd, file_offset length)
{
    return ::ftruncate(fd, length);
}
#endif

constexpr std::size_t header_size = 16;
constexpr std::size_t index_header_size = 32;
constexpr std::size_t record_size = 32;
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Nonzero filler for the bytes the reader skips; it differs between records
// and positions so no field can be mistaken for another by accident.
std::uint8_t junk_byte(std::size_t seed, std::size_t position)
{
    // The high bit keeps the byte from being zero, and the mask keeps the varying part within the
    // other seven bits. For seed 1, position 0 gives 37 + 5 = 42, so 0xAA, and position 1 gives
    // 53, so 0xB5.
    return static_cast<std::uint8_t>(0x80u | ((seed * 37u + position * 11u + 5u) & 0x7Fu));
}

void fill_junk(std::uint8_t* bytes, std::size_t length, std::size_t seed, bool zero_junk)
{
    for (std::size_t k = 0; k < length; ++k)
        bytes[k] = zero_junk ? 0 : junk_byte(seed, k);
}

std::uint8_t* bytes_of(std::string& text, std::size_t offset)
{
    return reinterpret_cast<std::uint8_t*>(text.data() + offset);
}

int write_all(int fd, const char* data, std::size_t length)
{
    // A write may take fewer bytes than offered, so the loop goes on from where the last one
    // stopped. A length of zero writes nothing and succeeds.
    while (length > 0) {
        ssize_t written = write_some(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

int pwrite_all(int fd, const char* data, std::size_t length, file_offset offset)
{
    while (length > 0) {
        ssize_t written = write_at(fd, data, length, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
        // The offset must advance together with data, or the rest after a short write would land
        // on top of the first part.
        offset += written;
    }
    return 0;
}

// Appends bytes at the end of the output.
int emit(ArchiveStream& stream, std::string_view bytes)
{
    if (stream.memory != nullptr) {
        stream.memory->append(bytes);
    } else if (write_all(stream.fd, bytes.data(), bytes.size()) != 0) {
        return -1;
    }
    // Moves only once all the bytes are out. For a string output it equals the string's length.
    stream.position += bytes.size();
    return 0;
}

int add_item(ArchiveStream& stream, std::string_view name, std::uint64_t size)
{
    // Checked before the cast, which would otherwise wrap: 4294967295 is accepted, while
    // 4294967296 would be recorded as 0.
    if (size > u32_max) {
        errno = EFBIG;
        return -1;
    }
    // The records written later hold sizes but no data offsets, so the order of items has to be
    // the order in which the data were put out.
    stream.items.push_back(IndexItem{std::string(name), static_cast<std::uint32_t>(size)});
    return 0;
}

} // namespace

TestEntry dir(std::string name)
{
    return TestEntry{std::move(name), {}, true};
}

TestEntry file(std::string name, std::string data)
{
    return TestEntry{std::move(name), std::move(data), false};
}

std::string archive_header_bytes(std::uint32_t index_offset, bool zero_junk)
{
    std::string header(header_size, '\0');
    // The junk goes in first and the field is written over it, here at bytes 8 to 11. The index
    // header and the records are filled in the same order.
    fill_junk(bytes_of(header, 0), header_size, 1, zero_junk);
    put_u32(bytes_of(header, 8), index_offset);
    return header;
}

int index_bytes(const std::vector<IndexItem>& items, const ArchiveKnobs& knobs, std::string& out)
{
    // An override for an entry that does not exist is refused, so that a test cannot pass on an
    // archive that was never altered. With no items, any such override is refused.
    if ((knobs.stored_size && knobs.stored_size->entry >= items.size()) ||
        (knobs.name_length && knobs.name_length->entry >= items.size())) {
        errno = EINVAL;
        return -1;
    }
    // Summed in 64 bits so that an oversized index is noticed rather than wrapped. One entry named
    // "a" with no tail gives 32 + 32 + 2 + 1 = 67.
    std::uint64_t total = index_header_size + record_size * items.size() + knobs.index_tail.size();
    for (const IndexItem& item : items) {
        if (item.name.size() > std::numeric_limits<std::uint16_t>::max()) {
            errno = EINVAL;
            return -1;
        }
        total += 2 + item.name.size();
    }
    // A total too large for its field matters only when it would be written. With an override the
    // truncated value below is computed but not used. The same holds for the count.
    if (total > u32_max && !knobs.index_size) {
        errno = EOVERFLOW;
        return -1;
    }
    if (items.size() > u32_max && !knobs.count) {
        errno = EOVERFLOW;
        return -1;
    }

    // Replaces whatever out held. Only the fixed-size part is laid out here; names and tail are
    // appended after it.
    out.assign(index_header_size + record_size * items.size(), '\0');
    fill_junk(bytes_of(out, 0), index_header_size, 2, knobs.zero_junk);
    put_u32(bytes_of(out, 8), knobs.index_size.value_or(static_cast<std::uint32_t>(total)));
    put_u32(bytes_of(out, 24), knobs.count.value_or(static_cast<std::uint32_t>(items.size())));

    for (std::size_t i = 0; i < items.size(); ++i) {
        std::size_t record = index_header_size + i * record_size;
        // Seeds 1 and 2 belong to the two headers, so records start at 3.
        fill_junk(bytes_of(out, record), record_size, 3 + i, knobs.zero_junk);
        std::uint32_t stored = items[i].stored_size;
        if (knobs.stored_size && knobs.stored_size->entry == i)
            stored = knobs.stored_size->value;
        put_u32(bytes_of(out, record + 16), stored);
    }

    // A second pass is needed because all names come after all records.
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::uint16_t length = static_cast<std::uint16_t>(items[i].name.size());
        // Only the two length bytes change. With name "abc" and length 1, a reader following the
        // field takes "a" and then finds "bc" where the next length should be.
        if (knobs.name_length && knobs.name_length->entry == i)
            length = knobs.name_length->value;
        std::uint8_t field[2];
        put_u16(field, length);
        out.append(reinterpret_cast<const char*>(field), 2);
        out.append(items[i].name);
    }
    out.append(knobs.index_tail);
    return 0;
}

int stream_open_fd(ArchiveStream& stream, int fd)
{
    // Drops items and offsets left from an earlier use. The stream does not own fd; closing it
    // stays with the caller.
    stream = ArchiveStream{};
    stream.fd = fd;
    // Placeholder; stream_finish writes the real header once the index offset is known.
    return emit(stream, std::string(header_size, '\0'));
}

int stream_open_memory(ArchiveStream& stream, std::string& out)
{
    stream = ArchiveStream{};
    out.clear();
    // Only the pointer is kept, so out must outlive the stream and must not be changed by others
    // until stream_finish returns.
    stream.memory = &out;
    return emit(stream, std::string(header_size, '\0'));
}

int stream_directory(ArchiveStream& stream, std::string_view name)
{
    return add_item(stream, name, 0);
}

int stream_file(ArchiveStream& stream, std::string_view name, std::string_view data)
{
    if (add_item(stream, name, data.size()) != 0)
        return -1;
    return emit(stream, data);
}

int stream_file_from_fd(ArchiveStream& stream, std::string_view name, int in_fd, std::uint64_t size)
{
    if (add_item(stream, name, size) != 0)
        return -1;
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t left = size;
    while (left > 0) {
        // Never asks for more than is left, so in_fd ends up right after the last byte copied and
        // can supply the next entry.
        std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        ssize_t got = read_some(in_fd, buffer.data(), want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0) {
            errno = EIO;  // the input is shorter than its stated size
            return -1;
        }
        if (emit(stream, std::string_view(buffer.data(), static_cast<std::size_t>(got))) != 0)
            return -1;
        left -= static_cast<std::uint64_t>(got);
    }
    return 0;
}

int stream_zero_file(ArchiveStream& stream, std::string_view name, std::uint64_t size)
{
    if (add_item(stream, name, size) != 0)
        return -1;
    // A string gets real zeros. On a descriptor the position is only moved forward, and the index
    // written later extends the file over the gap, which then reads as zeros.
    if (stream.memory != nullptr) {
        stream.memory->append(static_cast<std::size_t>(size), '\0');
    } else if (seek(stream.fd, static_cast<file_offset>(size), SEEK_CUR) < 0) {
        return -1;
    }
    // Counted by hand, as these bytes do not pass through emit.
    stream.position += size;
    return 0;
}

int stream_entry(ArchiveStream& stream, const TestEntry& entry)
{
    if (entry.directory)
        return stream_directory(stream, entry.name);
    return stream_file(stream, entry.name, entry.data);
}

int stream_finish(ArchiveStream& stream, const ArchiveKnobs& knobs)
{
    std::string index;
    // Built before anything more is written, so knobs that cannot be applied fail without touching
    // the output.
    if (index_bytes(stream.items, knobs, index) != 0)
        return -1;
    if (emit(stream, knobs.gap_before_index) != 0)
        return -1;
    // Taken after the gap: 16 header bytes, 5 bytes of data and a gap of 3 put the index at 24.
    stream.index_offset = stream.position;
    stream.index_size = index.size();
    if (stream.index_offset > u32_max && !knobs.index_offset) {
        errno = EFBIG;
        return -1;
    }
    if (emit(stream, index) != 0 || emit(stream, knobs.after_index) != 0)
        return -1;

    std::string header = archive_header_bytes(
        knobs.index_offset.value_or(static_cast<std::uint32_t>(stream.index_offset)), knobs.zero_junk);
    stream.archive_size = stream.position;
    // Can only shorten: a value at or above the full size leaves the archive whole.
    if (knobs.truncate_to && *knobs.truncate_to < stream.archive_size)
        stream.archive_size = *knobs.truncate_to;

    // In both outputs the header is filled in before the cut. The other way round, a cut to 4
    // bytes would be undone, as writing 16 header bytes would make the archive longer again.
    if (stream.memory != nullptr) {
        stream.memory->replace(0, header_size, header);
        stream.memory->resize(static_cast<std::size_t>(stream.archive_size));
        return 0;
    }
    if (pwrite_all(stream.fd, header.data(), header.size(), 0) != 0)
        return -1;
    if (stream.archive_size < stream.position &&
        cut(stream.fd, static_cast<file_offset>(stream.archive_size)) != 0)
        return -1;
    return 0;
}

namespace {

// Adds every entry in order, then the index.
int stream_entries(ArchiveStream& stream, const std::vector<TestEntry>& entries, const ArchiveKnobs& knobs)
{
    for (const TestEntry& entry : entries) {
        if (stream_entry(stream, entry) != 0)
            return -1;
    }
    return stream_finish(stream, knobs);
}

}  // namespace

std::string build_archive(const std::vector<TestEntry>& entries, const ArchiveKnobs& knobs)
{
    std::string out;
    ArchiveStream stream;
    int status = stream_open_memory(stream, out);
    if (status == 0)
        status = stream_entries(stream, entries, knobs);
    if (status != 0) {
        std::fprintf(stderr, "build_archive: entries cannot be represented (%s)\n", std::strerror(errno));
        std::abort();
    }
    return out;
}

int write_archive(const std::string& path, const std::vector<TestEntry>& entries, const ArchiveKnobs& knobs)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | open_flags, 0666);
    if (fd < 0)
        return -1;
    ArchiveStream stream;
    int status = stream_open_fd(stream, fd);
    if (status == 0)
        status = stream_entries(stream, entries, knobs);
    // close may change errno, so the error from writing is kept across it. A failing close is
    // reported only when all before it succeeded, since some write errors first show there.
    int saved = errno;
    if (::close(fd) != 0 && status == 0)
        return -1;
    errno = saved;
    return status;
}

int write_file(const std::string& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | open_flags, 0666);
    if (fd < 0)
        return -1;
    // On failure the file stays at path with whatever was written.
    int status = write_all(fd, bytes.data(), bytes.size());
    int saved = errno;
    if (::close(fd) != 0 && status == 0)
        return -1;
    errno = saved;
    return status;
}
