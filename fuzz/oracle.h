#pragma once

// Independent models of what the extractor must do, written from the archive
// and image rules rather than from the code under test, and the check macro
// the fuzz targets use. A violated property prints what failed and aborts,
// which libFuzzer and the replay driver both report as a failure.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#define FUZZ_REQUIRE(condition)                                                                  \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

// Writes all size bytes of data to fd, aborting if the file system refuses.
inline void write_all(int fd, const std::uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t put = ::write(fd, data + done, size - done);
        FUZZ_REQUIRE(put > 0);
        done += static_cast<std::size_t>(put);
    }
}

namespace oracle {

inline std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8);
}

// One entry of a well-formed index.
struct Entry {
    std::string name;            // stored bytes, zero bytes included
    std::uint32_t size = 0;
    std::uint64_t data_offset = 0;
};

struct Archive {
    bool valid = false;
    std::uint32_t bad_entry = 0;   // 1-based entry named by the first broken rule, 0 if none
    std::uint64_t index_offset = 0;
    std::uint64_t index_size = 0;
    std::vector<Entry> entries;
};

// Decides whether the bytes are a well-formed archive: header inside the
// file, index inside the file and after the data, records and names inside
// the index, all data between the header and the index.
inline Archive model_archive(const std::uint8_t* file, std::size_t size)
{
    Archive archive;
    if (size < 16)
        return archive;
    const std::uint64_t offset = le32(file + 8);
    if (offset < 16 || offset + 32 > size)
        return archive;
    const std::uint64_t index_size = le32(file + offset + 8);
    const std::uint64_t count = le32(file + offset + 24);
    if (index_size < 32 || offset + index_size > size || count * 32 > index_size - 32)
        return archive;
    archive.index_offset = offset;
    archive.index_size = index_size;
    const std::uint64_t index_end = offset + index_size;
    std::uint64_t name_at = offset + 32 + count * 32;
    std::uint64_t data_at = 16;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t number = static_cast<std::uint32_t>(i + 1);
        if (name_at + 2 > index_end) {
            archive.bad_entry = number;
            return archive;
        }
        const std::uint64_t length = le16(file + name_at);
        if (name_at + 2 + length > index_end) {
            archive.bad_entry = number;
            return archive;
        }
        Entry entry;
        entry.name.assign(reinterpret_cast<const char*>(file + name_at + 2), static_cast<std::size_t>(length));
        entry.size = le32(file + offset + 32 + i * 32 + 16);
        entry.data_offset = data_at;
        data_at += entry.size;
        if (data_at > offset) {
            archive.bad_entry = number;
            return archive;
        }
        name_at += 2 + length;
        archive.entries.push_back(std::move(entry));
    }
    archive.valid = true;
    return archive;
}

enum class PathKind { safe, absolute, drive_letter, dot_dot, too_long };

inline bool separator(char c)
{
    return c == '/' || c == '\\';
}

// The components of a path split at both separators, empty ones included.
inline std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || separator(path[i])) {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// How a path (a stored name up to its first zero byte) must be judged; the
// first rule that applies wins, in the order absolute, drive, "..", length.
inline PathKind model_path(std::string_view path)
{
    if (!path.empty() && separator(path[0]))
        return PathKind::absolute;
    if (path.size() >= 2 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
        path[1] == ':')
        return PathKind::drive_letter;
    for (std::string_view part : components(path))
        if (part == "..")
            return PathKind::dot_dot;
    if (path.size() >= 1024)
        return PathKind::too_long;
    return PathKind::safe;
}

// The name with ".bmp" in place of the final component's extension (or
// appended when the final component has no '.').
inline std::string model_bmp_name(std::string_view path)
{
    std::size_t component = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (separator(path[i]))
            component = i + 1;
    std::size_t stem = path.size();
    for (std::size_t i = component; i < path.size(); ++i)
        if (path[i] == '.')
            stem = i;
    return std::string(path.substr(0, stem)) + ".bmp";
}

// The BMP an entry's data must become, or an empty string when the data are
// written as stored: tagged "BGRA", at least 16 bytes, width and height below
// 2^31, pixel area exactly width x height x 4, and a size the BMP's u32 file
// size field can hold.
inline std::string model_bmp(const std::uint8_t* data, std::size_t size)
{
    if (size < 16 || data[0] != 'B' || data[1] != 'G' || data[2] != 'R' || data[3] != 'A')
        return {};
    const std::uint64_t width = le32(data + 8);
    const std::uint64_t height = le32(data + 12);
    if (width >= 0x80000000u || height >= 0x80000000u)
        return {};
    // width * height < 2^62: no wrap-around in 64 bits.
    if (width * height * 4 != size - 16 || size + 38 > 0xffffffffu)
        return {};
    std::string bmp(size + 38, '\0');
    auto put32 = [&bmp](std::size_t at, std::uint64_t value) {
        for (std::size_t i = 0; i < 4; ++i)
            bmp[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, size + 38);
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    put32(22, height);
    bmp[26] = 1;
    bmp[28] = 32;
    const std::size_t row = static_cast<std::size_t>(width * 4);
    for (std::size_t r = 0; row > 0 && r < height; ++r)
        bmp.replace(54 + (static_cast<std::size_t>(height) - 1 - r) * row, row,
                    reinterpret_cast<const char*>(data + 16 + r * row), row);
    return bmp;
}

}  // namespace oracle
