// tarvok-mkworkload: writes the source trees the benchmark packs and extracts.
//
//   tarvok-mkworkload tree DIR FILES DIRS MIN_BYTES MAX_BYTES
//       FILES files of MIN_BYTES..MAX_BYTES spread over DIRS directories
//       (DIR/dNNN/fNNNNN.bin)
//   tarvok-mkworkload shuffled DIR ARCHIVE LIST FILES DIRS DEPTH MIN_BYTES MAX_BYTES
//       FILES files of MIN_BYTES..MAX_BYTES, each in a directory picked at
//       random among DIRS directories that form a tree DEPTH levels deep
//       (DIRS / DEPTH directories per level, each below a directory of the
//       level above picked at random; DEPTH 1: all at the top), written to
//       DIR, and the archive of that tree written to ARCHIVE with the
//       test-side writer: every directory first, parents before children,
//       then the files in a random order, so that no directory's files come
//       together. LIST gets the same names in the same order, one a line,
//       for packing the tree in that order with other tools.
//   tarvok-mkworkload big DIR COUNT BYTES
//       COUNT files of BYTES each (DIR/bigN.bin)
//   tarvok-mkworkload images BGRA_DIR BMP_DIR COUNT WIDTH HEIGHT
//       COUNT raw images tagged "BGRA" (BGRA_DIR/imgNNN.bgra) and, for the
//       tools that cannot convert them, the same images as 32-bit bottom-up
//       BMP files (BMP_DIR/imgNNN.bmp), byte for byte what the extractor
//       must produce from them
//   tarvok-mkworkload archive OUT.arc FILES DIRS DEPTH MIN_BYTES MAX_BYTES grouped|random
//       an archive (written directly, not from a tree) of DIRS directories
//       in chains DEPTH levels deep (cNNN/n1/n2/...), listed first, then
//       FILES files of MIN_BYTES..MAX_BYTES spread over them, grouped by
//       directory or in a random order
//
// File contents come from a fixed pseudo-random sequence, so every run
// writes the same bytes and nothing is sparse or trivially compressible.
// DIR (and BGRA_DIR, BMP_DIR) are created when missing. Exit status 0, or 1
// with a message on standard error.

#include "support/archive_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Random {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
};

std::uint64_t next_random(Random& random)
{
    // xorshift64*: fast and good enough for filler bytes.
    random.state ^= random.state >> 12;
    random.state ^= random.state << 25;
    random.state ^= random.state >> 27;
    return random.state * 0x2545f4914f6cdd1dull;
}

void fill_random(Random& random, std::uint8_t* bytes, std::size_t length)
{
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t value = next_random(random);
        std::memcpy(bytes + i, &value, 8);
    }
    if (i < length) {
        std::uint64_t value = next_random(random);
        std::memcpy(bytes + i, &value, length - i);
    }
}

void put_u16(std::uint8_t* p, std::uint16_t value)
{
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

int complain(const std::string& what)
{
    std::fprintf(stderr, "tarvok-mkworkload: %s (%s)\n", what.c_str(), std::strerror(errno));
    return -1;
}

// Creates path and any missing parents.
int make_dir(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string parent = path.substr(0, slash);
        if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST)
            return complain("cannot create " + parent);
    }
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        return complain("cannot create " + path);
    return 0;
}

int write_all(int fd, const std::uint8_t* bytes, std::size_t length)
{
    while (length > 0) {
        ssize_t put = ::write(fd, bytes, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return -1;
        bytes += put;
        length -= static_cast<std::size_t>(put);
    }
    return 0;
}

int create_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        complain("cannot create " + path);
    return fd;
}

int finish_file(int fd, const std::string& path, int status)
{
    if (status != 0) {
        complain("cannot write " + path);
        ::close(fd);
        return -1;
    }
    if (::close(fd) != 0)
        return complain("cannot write " + path);
    return 0;
}

// Writes length pseudo-random bytes to a new file at path through buffer.
int write_random_file(const std::string& path, std::uint64_t length, Random& random,
                      std::vector<std::uint8_t>& buffer)
{
    int fd = create_file(path);
    if (fd < 0)
        return -1;
    int status = 0;
    while (status == 0 && length > 0) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        fill_random(random, buffer.data(), chunk);
        status = write_all(fd, buffer.data(), chunk);
        length -= chunk;
    }
    return finish_file(fd, path, status);
}

std::string numbered(const char* prefix, unsigned long number, int digits, const char* suffix)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s%0*lu%s", prefix, digits, number, suffix);
    return text;
}

bool parse_number(const char* text, unsigned long long limit, unsigned long long& value)
{
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value <= limit;
}

int make_tree(const std::string& root, unsigned long files, unsigned long dirs, std::uint64_t min_bytes,
              std::uint64_t max_bytes)
{
    if (make_dir(root) != 0)
        return -1;
    for (unsigned long d = 0; d < dirs; ++d) {
        if (make_dir(root + "/" + numbered("d", d, 3, "")) != 0)
            return -1;
    }
    Random random;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max<std::uint64_t>(max_bytes, 1)));
    for (unsigned long f = 0; f < files; ++f) {
        std::uint64_t span = max_bytes - min_bytes + 1;
        std::uint64_t size = min_bytes + next_random(random) % span;
        std::string path = root + "/" + numbered("d", f % dirs, 3, "") + "/" + numbered("f", f, 5, ".bin");
        if (write_random_file(path, size, random, buffer) != 0)
            return -1;
    }
    return 0;
}

int make_shuffled(const std::string& root, const std::string& archive, const std::string& list,
                  unsigned long files, unsigned long dirs, unsigned long depth, std::uint64_t min_bytes,
                  std::uint64_t max_bytes)
{
    if (make_dir(root) != 0)
        return -1;
    Random random;
    // Directory d sits on level d * depth / dirs; on every level but the
    // first, below a random directory of the level above.
    std::vector<std::string> paths;
    std::vector<unsigned long> level_start;
    for (unsigned long d = 0; d < dirs; ++d) {
        const unsigned long level = d * depth / dirs;
        if (level == level_start.size())
            level_start.push_back(d);
        std::string path = numbered("d", d, 4, "");
        if (level > 0) {
            const unsigned long first = level_start[level - 1];
            const unsigned long count = level_start[level] - first;
            path = paths[first + next_random(random) % count] + "/" + path;
        }
        if (make_dir(root + "/" + path) != 0)
            return -1;
        paths.push_back(std::move(path));
    }
    std::vector<std::string> order = paths;
    std::vector<std::string> names(files);
    for (unsigned long f = 0; f < files; ++f)
        names[f] = paths[next_random(random) % dirs] + "/" + numbered("f", f, 6, ".bin");
    for (unsigned long f = files; f > 1; --f)
        std::swap(names[f - 1], names[next_random(random) % f]);

    const int archive_fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (archive_fd < 0)
        return complain("cannot create " + archive);
    ArchiveStream stream;
    int status = stream_open_fd(stream, archive_fd);
    for (const std::string& path : paths) {
        if (status == 0)
            status = stream_directory(stream, path);
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max<std::uint64_t>(max_bytes, 1)));
    for (const std::string& name : names) {
        if (status != 0)
            break;
        const std::uint64_t size = min_bytes + next_random(random) % (max_bytes - min_bytes + 1);
        const std::size_t length = static_cast<std::size_t>(size);
        fill_random(random, buffer.data(), length);
        const std::string path = root + "/" + name;
        int fd = create_file(path);
        if (fd < 0 || finish_file(fd, path, write_all(fd, buffer.data(), length)) != 0) {
            ::close(archive_fd);
            return -1;
        }
        status = stream_file(stream, name, std::string_view(reinterpret_cast<const char*>(buffer.data()), length));
    }
    if (status == 0)
        status = stream_finish(stream);
    if (finish_file(archive_fd, archive, status) != 0)
        return -1;

    order.insert(order.end(), names.begin(), names.end());
    FILE* out = std::fopen(list.c_str(), "w");
    if (out == nullptr)
        return complain("cannot create " + list);
    for (const std::string& name : order)
        std::fprintf(out, "%s\n", name.c_str());
    if (std::fclose(out) != 0)
        return complain("cannot write " + list);
    return 0;
}

int make_big(const std::string& root, unsigned long count, std::uint64_t bytes)
{
    if (make_dir(root) != 0)
        return -1;
    Random random;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (unsigned long i = 0; i < count; ++i) {
        if (write_random_file(root + "/" + numbered("big", i, 1, ".bin"), bytes, random, buffer) != 0)
            return -1;
    }
    return 0;
}

int make_images(const std::string& bgra_root, const std::string& bmp_root, unsigned long count,
                std::uint32_t width, std::uint32_t height)
{
    if (make_dir(bgra_root) != 0 || make_dir(bmp_root) != 0)
        return -1;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    const std::size_t pixel_bytes = row_bytes * height;
    const std::uint32_t stored_size = static_cast<std::uint32_t>(16 + pixel_bytes);
    std::vector<std::uint8_t> pixels(pixel_bytes);
    Random random;
    for (unsigned long i = 0; i < count; ++i) {
        fill_random(random, pixels.data(), pixels.size());

        std::uint8_t bgra_header[16] = {'B', 'G', 'R', 'A'};
        put_u32(bgra_header + 8, width);
        put_u32(bgra_header + 12, height);
        std::string bgra_path = bgra_root + "/" + numbered("img", i, 3, ".bgra");
        int fd = create_file(bgra_path);
        if (fd < 0)
            return -1;
        int status = write_all(fd, bgra_header, sizeof bgra_header);
        if (status == 0)
            status = write_all(fd, pixels.data(), pixels.size());
        if (finish_file(fd, bgra_path, status) != 0)
            return -1;

        std::uint8_t bmp_header[54] = {'B', 'M'};
        put_u32(bmp_header + 2, stored_size + 38);
        put_u32(bmp_header + 10, 54);
        put_u32(bmp_header + 14, 40);
        put_u32(bmp_header + 18, width);
        put_u32(bmp_header + 22, height);
        put_u16(bmp_header + 26, 1);
        put_u16(bmp_header + 28, 32);
        std::string bmp_path = bmp_root + "/" + numbered("img", i, 3, ".bmp");
        fd = create_file(bmp_path);
        if (fd < 0)
            return -1;
        status = write_all(fd, bmp_header, sizeof bmp_header);
        for (std::uint32_t row = height; status == 0 && row-- > 0;)
            status = write_all(fd, pixels.data() + static_cast<std::size_t>(row) * row_bytes, row_bytes);
        if (finish_file(fd, bmp_path, status) != 0)
            return -1;
    }
    return 0;
}

// The archive mode: directories first (parents before children), then the
// files, each in directory f % dirs, in directory order or shuffled.
int make_archive(const std::string& path, unsigned long files, unsigned long dirs, unsigned long depth,
                 std::uint64_t min_bytes, std::uint64_t max_bytes, bool grouped)
{
    std::vector<std::string> directories;
    for (unsigned long d = 0; d < dirs; ++d) {
        std::string name = numbered("c", d / depth, 4, "");
        for (unsigned long level = 1; level <= d % depth; ++level)
            name += numbered("/n", level, 2, "");
        directories.push_back(name);
    }
    std::vector<unsigned long> order(files);
    for (unsigned long f = 0; f < files; ++f)
        order[f] = f;
    Random random;
    if (grouped) {
        std::stable_sort(order.begin(), order.end(),
                         [&](unsigned long a, unsigned long b) { return a % dirs < b % dirs; });
    } else {
        for (unsigned long i = files; i > 1; --i)
            std::swap(order[i - 1], order[next_random(random) % i]);
    }
    const int fd = create_file(path);
    if (fd < 0)
        return -1;
    ArchiveStream stream;
    int status = stream_open_fd(stream, fd);
    for (unsigned long d = 0; status == 0 && d < dirs; ++d)
        status = stream_directory(stream, directories[d]);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max<std::uint64_t>(max_bytes, 1)));
    for (unsigned long i = 0; status == 0 && i < files; ++i) {
        const unsigned long f = order[i];
        const std::size_t size =
            static_cast<std::size_t>(min_bytes + next_random(random) % (max_bytes - min_bytes + 1));
        fill_random(random, buffer.data(), size);
        status = stream_file(stream, directories[f % dirs] + numbered("/f", f, 5, ".bin"),
                             std::string_view(reinterpret_cast<const char*>(buffer.data()), size));
    }
    if (status == 0)
        status = stream_finish(stream);
    return finish_file(fd, path, status);
}

int usage()
{
    std::fprintf(stderr,
                 "usage: tarvok-mkworkload tree DIR FILES DIRS MIN_BYTES MAX_BYTES\n"
                 "       tarvok-mkworkload shuffled DIR ARCHIVE LIST FILES DIRS DEPTH MIN_BYTES MAX_BYTES\n"
                 "       tarvok-mkworkload big DIR COUNT BYTES\n"
                 "       tarvok-mkworkload images BGRA_DIR BMP_DIR COUNT WIDTH HEIGHT\n"
                 "       tarvok-mkworkload archive OUT.arc FILES DIRS DEPTH MIN_BYTES MAX_BYTES grouped|random\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string mode = argv[1];
    unsigned long long a = 0, b = 0, c = 0, d = 0, e = 0;
    if (mode == "tree" && argc == 7 && parse_number(argv[3], 1000000, a) && parse_number(argv[4], 100000, b) &&
        b > 0 && parse_number(argv[5], 1 << 24, c) && parse_number(argv[6], 1 << 24, d) && c <= d)
        return make_tree(argv[2], static_cast<unsigned long>(a), static_cast<unsigned long>(b), c, d) == 0 ? 0 : 1;
    unsigned long long low = 0, high = 0;
    if (mode == "shuffled" && argc == 10 && parse_number(argv[5], 1000000, a) && parse_number(argv[6], 100000, b) &&
        b > 0 && parse_number(argv[7], 1000, c) && c > 0 && c <= b && parse_number(argv[8], 1 << 24, low) &&
        low > 0 && parse_number(argv[9], 1 << 24, high) && low <= high)
        return make_shuffled(argv[2], argv[3], argv[4], static_cast<unsigned long>(a), static_cast<unsigned long>(b),
                             static_cast<unsigned long>(c), low, high) == 0
                   ? 0
                   : 1;
    if (mode == "big" && argc == 5 && parse_number(argv[3], 1000, a) && parse_number(argv[4], 0xffffffffull, b))
        return make_big(argv[2], static_cast<unsigned long>(a), b) == 0 ? 0 : 1;
    // Width and height are capped so the stored size fits its 32-bit field.
    if (mode == "images" && argc == 7 && parse_number(argv[4], 1000, a) && parse_number(argv[5], 16384, b) &&
        parse_number(argv[6], 16384, c) && 16 + b * c * 4 <= 0xffffffffull - 38)
        return make_images(argv[2], argv[3], static_cast<unsigned long>(a), static_cast<std::uint32_t>(b),
                           static_cast<std::uint32_t>(c)) == 0
                   ? 0
                   : 1;
    if (mode == "archive" && argc == 9 && parse_number(argv[3], 1000000, a) && parse_number(argv[4], 100000, b) &&
        b > 0 && parse_number(argv[5], 64, c) && c > 0 && parse_number(argv[6], 1 << 24, d) &&
        parse_number(argv[7], 1 << 24, e) && d <= e &&
        (std::strcmp(argv[8], "grouped") == 0 || std::strcmp(argv[8], "random") == 0))
        return make_archive(argv[2], static_cast<unsigned long>(a), static_cast<unsigned long>(b),
                            static_cast<unsigned long>(c), d, e, std::strcmp(argv[8], "grouped") == 0) == 0 ? 0 : 1;
    return usage();
}
