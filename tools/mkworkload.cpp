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
//   tarvok-mkworkload grown PROFILE DIR ARCHIVE LIST FILES DIRS IMAGES MAX_BYTES
//       a tree grown as real ones are, after PROFILE (mixed: a software
//       tree's sources, documents and data; binaries: a tree of libraries,
//       executables and a language's library): DIRS directories of varied
//       depth, all below one at the top named after the profile, and FILES
//       files spread unevenly over them, IMAGES of those raw BGRA images of
//       modest sizes, the others sized as the profile's distribution says,
//       at most MAX_BYTES each. Written to DIR (the images as their BMP
//       files) and, as an archive, to ARCHIVE: directory by directory in
//       the order they were made, each directory's entry before its files,
//       its files in the order they went into it, not by name. LIST gets
//       the tree's names in the same order, one a line. Prints what came
//       out: the counts, the depth, the total, the median and percentiles
//       of the sizes and the files of 1 MiB or more.
//
// File contents come from a fixed pseudo-random sequence (grown: slices of
// a 64 MiB window of it), so every run writes the same bytes and nothing is
// sparse or trivially compressible.
// DIR (and BGRA_DIR, BMP_DIR) are created when missing. Exit status 0, or 1
// with a message on standard error.

#include "base/byte_order.h"
#include "support/archive_writer.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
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

// ---- Trees grown as real ones are ----

// A size distribution given by its quantile function: a few points, the
// sizes between two of them interpolated geometrically.
struct Quantile {
    double at;     // the share of files below
    double bytes;  // this size
};

struct Profile {
    const char* name;  // also the name of the directory at the top
    std::uint64_t seed;
    std::vector<Quantile> sizes;
    // The directory that most of the files of 1 MiB or more go into (made
    // first, below the top), and the share of them that it gets; none:
    // they go where the other files go.
    const char* hub;
    double hub_share;
    std::vector<const char*> directory_words;
    std::vector<const char*> file_words;
    std::vector<const char*> extensions;
};

// mixed: the sizes of a software tree's sources, documents and data: the
// median 1.6 KiB, 90% below 23 KiB, 99% below 180 KiB, one file in 1,400
// of 1 MiB or more, the largest 4 MiB.
// binaries: a tree of shared libraries, executables, a compiler's files and
// a scripting language's library: the median 8 KiB, 90% below 153 KiB, one
// file in 36 of 1 to 120 MiB, which hold about four fifths of the bytes, 60%
// of them in one directory.
const Profile profiles[] = {
    {"mixed",
     0x6d69786564ull,
     {{0, 24},
      {0.1, 150},
      {0.25, 500},
      {0.5, 1638},
      {0.75, 5000},
      {0.9, 23040},
      {0.95, 47104},
      {0.99, 172032},
      {0.997, 409600},
      {0.9993, 1048576},
      {1, 4194304}},
     nullptr,
     0,
     {"src", "lib", "include", "test", "tests", "docs", "doc", "tools", "scripts", "examples", "util", "core",
      "common", "internal", "api", "net", "io", "fs", "ui", "data", "assets", "icons", "config", "cmake", "share",
      "locale", "plugins", "modules", "drivers", "arch", "crypto", "parser", "codegen", "runtime", "vendor",
      "third_party", "fixtures", "benchmarks", "platform", "posix", "win32", "gen", "proto", "js", "css",
      "templates", "static", "man", "po", "m4", "ci", "legacy", "compat", "experimental", "x86", "arm", "base"},
     {"main", "util", "config", "index", "types", "parser", "lexer", "buffer", "stream", "file", "path", "list",
      "map", "hash", "string", "error", "log", "test", "bench", "init", "setup", "common", "core", "node", "tree",
      "graph", "table", "cache", "pool", "thread", "queue", "timer", "socket", "client", "server", "request",
      "http", "json", "xml", "image", "font", "color", "layout", "widget", "window", "event", "signal", "memory",
      "alloc", "arena", "vector", "matrix", "math", "random", "crypto", "sha256", "zip", "inflate", "README",
      "LICENSE", "Makefile", "CHANGES"},
     {".c", ".h", ".cpp", ".hpp", ".cc", ".py", ".js", ".ts", ".json", ".md", ".txt", ".html", ".css", ".xml",
      ".yml", ".sh", ".rs", ".go", ".java", ".po", ".svg", ".in", ".am", ".mk", ""}},
    {"binaries",
     0x62696e61726965ull,
     {{0, 40},
      {0.1, 400},
      {0.25, 2048},
      {0.5, 8192},
      {0.75, 40960},
      {0.9, 156672},
      {0.95, 409600},
      {0.9723, 1048576},
      {0.99, 2621440},
      {0.997, 12582912},
      {0.9995, 41943040},
      {1, 125829120}},
     "lib",
     0.6,
     {"bin", "lib", "lib64", "libexec", "share", "include", "python3", "site-packages", "dist-packages", "gcc",
      "x86_64-linux-gnu", "plugins", "modules", "locale", "LC_MESSAGES", "man1", "doc", "encodings", "email",
      "json", "xml", "dom", "http", "asyncio", "unittest", "ctypes", "curses", "sqlite3", "tkinter", "lib2to3",
      "__pycache__", "config", "ldscripts", "include-fixed", "debug", "perl5", "auto", "vendor", "gconv",
      "engines", "ossl-modules", "pkgconfig", "cmake", "terminfo", "zoneinfo", "firmware", "dri", "vdpau"},
     {"libc", "libm", "libz", "libssl", "libcrypto", "libstdc++", "libgcc_s", "libpython3", "libLLVM", "libicu",
      "libxml2", "libsqlite3", "libcurl", "libgtk", "libglib", "cc1", "cc1plus", "lto1", "collect2", "ld",
      "as", "python", "perl", "gdb", "git", "cmake", "ninja", "clang", "opt", "llc", "lld", "crt1", "crti",
      "__init__", "core", "utils", "base", "types", "parser", "client", "server", "encoder", "decoder", "codec",
      "plugin", "module", "locale", "messages", "config", "test", "main"},
     {"", ".so", ".so.1", ".so.6", ".a", ".o", ".pyc", ".py", ".h", ".dat", ".bin", ".json", ".txt", ".mo",
      ".jar", ".pm"}},
};

double uniform(Random& random)
{
    return static_cast<double>(next_random(random) >> 11) * 0x1.0p-53;
}

double gaussian(Random& random)
{
    const double u = 1 - uniform(random);
    return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586 * uniform(random));
}

std::uint64_t size_at(const Profile& profile, double at)
{
    const std::vector<Quantile>& q = profile.sizes;
    std::size_t i = 1;
    while (i + 1 < q.size() && q[i].at <= at)
        ++i;
    const double share = std::clamp((at - q[i - 1].at) / (q[i].at - q[i - 1].at), 0.0, 1.0);
    return static_cast<std::uint64_t>(std::llround(q[i - 1].bytes * std::pow(q[i].bytes / q[i - 1].bytes, share)));
}

template <typename T>
void shuffle(std::vector<T>& items, Random& random)
{
    for (std::size_t i = items.size(); i > 1; --i)
        std::swap(items[i - 1], items[next_random(random) % i]);
}

struct GrownFile {
    std::uint64_t size = 0;        // as stored in the archive
    std::uint32_t width = 0;       // an image's, else 0
    std::uint32_t height = 0;
    std::string name;              // as stored in the archive, below the top
    std::string out;               // as it comes out (an image's .bmp)
};

struct GrownDirectory {
    std::string path;
    unsigned depth = 0;
    std::vector<std::size_t> files;  // in the order they were put there
};

std::string human(double bytes)
{
    char text[32];
    if (bytes >= 5e8)
        std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
    else if (bytes >= 1048576)
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576);
    else if (bytes >= 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    else
        std::snprintf(text, sizeof text, "%.0f bytes", bytes);
    return text;
}

int make_grown(const Profile& profile, const std::string& root, const std::string& archive,
               const std::string& list, unsigned long file_count, unsigned long dir_count,
               unsigned long image_count, std::uint64_t cap)
{
    Random random;
    random.state ^= profile.seed;
    const auto pick = [&](const std::vector<const char*>& words) {
        return std::string(words[next_random(random) % words.size()]);
    };

    // The directories, each made below an earlier one picked with a weight
    // of one plus its subdirectories so far: a few directories gather many,
    // most have none, and depth varies (at most 12 levels).
    constexpr unsigned deepest = 12;
    std::vector<GrownDirectory> dirs;
    std::unordered_set<std::string> taken;
    dirs.push_back({profile.name, 1, {}});
    std::vector<std::size_t> weighted{0};
    for (unsigned long d = 1; d < dir_count; ++d) {
        std::size_t parent = 0;
        std::string word;
        if (d == 1 && profile.hub != nullptr) {
            word = profile.hub;
        } else {
            for (int tries = 0; tries < 8; ++tries) {
                parent = weighted[next_random(random) % weighted.size()];
                if (dirs[parent].depth < deepest)
                    break;
                parent = 0;
            }
            word = pick(profile.directory_words);
        }
        std::string path = dirs[parent].path + "/" + word;
        for (unsigned n = 2; !taken.insert(path).second; ++n)
            path = dirs[parent].path + "/" + word + "-" + std::to_string(n);
        dirs.push_back({std::move(path), dirs[parent].depth + 1, {}});
        weighted.push_back(parent);
        weighted.push_back(dirs.size() - 1);
    }

    // The sizes: one draw in each of file_count equal slices of the
    // quantile function, so the distribution comes out as given at any
    // count, then shuffled; image_count of them are images instead.
    const std::uint64_t plain_count = file_count - image_count;
    std::vector<GrownFile> files(file_count);
    for (std::uint64_t f = 0; f < plain_count; ++f) {
        const double at = (static_cast<double>(f) + uniform(random)) / static_cast<double>(plain_count);
        files[f].size = std::clamp<std::uint64_t>(size_at(profile, at), 1, cap);
    }
    for (std::uint64_t f = plain_count; f < file_count; ++f) {
        // From icons to modest pictures: 16 to 360 pixels wide, the height
        // within a factor of two or so, under 1 MiB.
        auto width = static_cast<std::uint32_t>(std::llround(std::pow(2.0, 4 + 4.5 * uniform(random))));
        auto height = static_cast<std::uint32_t>(
            std::clamp<long long>(std::llround(width * std::pow(2.0, 0.4 * gaussian(random))), 8, 512));
        const auto pixel_bytes = [&] { return std::uint64_t{width} * height * 4; };
        while ((16 + pixel_bytes() > cap || pixel_bytes() >= (1u << 20) - 54) && pixel_bytes() > 4) {
            width = std::max<std::uint32_t>(width / 2, 1);
            height = std::max<std::uint32_t>(height / 2, 1);
        }
        files[f].width = width;
        files[f].height = height;
        files[f].size = 16 + pixel_bytes();
    }
    shuffle(files, random);

    // Each file in turn into a directory: the hub for its share of the
    // files of 1 MiB or more, else one picked with a weight drawn once per
    // directory (spread over a factor of about ten either way), so a few
    // directories hold hundreds of files and many a handful.
    std::vector<double> reach(dirs.size());
    double sum = 0;
    for (std::size_t d = 0; d < dirs.size(); ++d)
        reach[d] = sum += std::exp(1.2 * gaussian(random));
    constexpr std::uint64_t mebibyte = 1 << 20;
    std::uint64_t hub_big = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
        GrownFile& file = files[f];
        std::size_t d = 0;
        const bool big = file.width == 0 && file.size >= mebibyte;
        if (profile.hub != nullptr && big && uniform(random) < profile.hub_share) {
            d = 1;
        } else {
            auto picked = std::upper_bound(reach.begin(), reach.end(), uniform(random) * sum);
            d = std::min(static_cast<std::size_t>(picked - reach.begin()), dirs.size() - 1);
        }
        hub_big += profile.hub != nullptr && d == 1 && big;
        std::string stem = pick(profile.file_words);
        if (uniform(random) < 0.5)
            stem += "_" + pick(profile.file_words);
        const std::string extension = file.width != 0 ? ".bgra" : pick(profile.extensions);
        const std::string out_extension = file.width != 0 ? ".bmp" : extension;
        const std::string& here = dirs[d].path;
        std::string name = stem + extension;
        std::string out = stem + out_extension;
        for (unsigned n = 2; taken.count(here + "/" + name) != 0 || taken.count(here + "/" + out) != 0; ++n) {
            name = stem + "-" + std::to_string(n) + extension;
            out = stem + "-" + std::to_string(n) + out_extension;
        }
        file.name = here + "/" + name;
        file.out = here + "/" + out;
        taken.insert(file.name);
        taken.insert(file.out);
        dirs[d].files.push_back(f);
    }

    // The bytes: slices of one pseudo-random window at random offsets, so
    // a file's bytes cannot be told from the next one's by anything that
    // keeps less than the window, and making them costs next to nothing.
    const std::size_t window = std::size_t{64} << 20;
    std::uint64_t largest = 0;
    for (const GrownFile& file : files)
        largest = std::max(largest, file.size);
    std::vector<std::uint8_t> pool(window + static_cast<std::size_t>(largest));
    fill_random(random, pool.data(), window);
    for (std::size_t at = window; at < pool.size(); at += window)
        std::memcpy(pool.data() + at, pool.data(), std::min(window, pool.size() - at));
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> bmp;

    if (make_dir(root) != 0)
        return -1;
    const int archive_fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (archive_fd < 0)
        return complain("cannot create " + archive);
    FILE* order = std::fopen(list.c_str(), "w");
    if (order == nullptr)
        return complain("cannot create " + list);
    ArchiveStream stream;
    int status = stream_open_fd(stream, archive_fd);
    for (const GrownDirectory& dir : dirs) {
        if (status != 0)
            break;
        if (make_dir(root + "/" + dir.path) != 0)
            return -1;
        status = stream_directory(stream, dir.path);
        std::fprintf(order, "%s\n", dir.path.c_str());
        for (std::size_t f : dir.files) {
            if (status != 0)
                break;
            const GrownFile& file = files[f];
            const std::uint8_t* bytes = pool.data() + next_random(random) % window;
            std::string_view stored(reinterpret_cast<const char*>(bytes), file.size);
            std::string_view written = stored;
            if (file.width != 0) {
                image.assign(16, 0);
                std::memcpy(image.data(), "BGRA", 4);
                put_u32(image.data() + 8, file.width);
                put_u32(image.data() + 12, file.height);
                image.insert(image.end(), bytes, bytes + (file.size - 16));
                stored = std::string_view(reinterpret_cast<const char*>(image.data()), image.size());
                const std::size_t row_bytes = std::size_t{file.width} * 4;
                bmp.assign(54, 0);
                bmp[0] = 'B';
                bmp[1] = 'M';
                put_u32(bmp.data() + 2, static_cast<std::uint32_t>(file.size + 38));
                put_u32(bmp.data() + 10, 54);
                put_u32(bmp.data() + 14, 40);
                put_u32(bmp.data() + 18, file.width);
                put_u32(bmp.data() + 22, file.height);
                put_u16(bmp.data() + 26, 1);
                put_u16(bmp.data() + 28, 32);
                for (std::uint32_t row = file.height; row-- > 0;) {
                    const std::uint8_t* from = image.data() + 16 + row * row_bytes;
                    bmp.insert(bmp.end(), from, from + row_bytes);
                }
                written = std::string_view(reinterpret_cast<const char*>(bmp.data()), bmp.size());
            }
            const std::string path = root + "/" + file.out;
            const int fd = create_file(path);
            const auto* out_bytes = reinterpret_cast<const std::uint8_t*>(written.data());
            if (fd < 0 || finish_file(fd, path, write_all(fd, out_bytes, written.size())) != 0) {
                ::close(archive_fd);
                return -1;
            }
            status = stream_file(stream, file.name, stored);
            std::fprintf(order, "%s\n", file.out.c_str());
        }
    }
    if (status == 0)
        status = stream_finish(stream);
    if (finish_file(archive_fd, archive, status) != 0)
        return -1;
    if (std::fclose(order) != 0)
        return complain("cannot write " + list);

    // What came out, as the tree holds it (images as their BMP files).
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0, big_count = 0, big_bytes = 0;
    for (const GrownFile& file : files) {
        const std::uint64_t size = file.width != 0 ? file.size + 38 : file.size;
        sizes.push_back(size);
        total += size;
        if (size >= mebibyte) {
            ++big_count;
            big_bytes += size;
        }
    }
    std::sort(sizes.begin(), sizes.end());
    const auto at = [&](double share) {
        const std::size_t i = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sizes.size())));
        return static_cast<double>(sizes[std::clamp<std::size_t>(i, 1, sizes.size()) - 1]);
    };
    unsigned depth_max = 0;
    double depth_sum = 0;
    for (const GrownDirectory& dir : dirs) {
        depth_max = std::max(depth_max, dir.depth);
        depth_sum += dir.depth;
    }
    std::printf("%lu files (%lu images) in %zu directories %.1f levels deep on average, %u at most, %s; sizes: "
                "median %s, 90%% at most %s, 99%% at most %s, largest %s; %llu files of 1 MiB or more holding %s",
                file_count, image_count, dirs.size(), depth_sum / static_cast<double>(dirs.size()), depth_max,
                human(static_cast<double>(total)).c_str(), human(at(0.5)).c_str(), human(at(0.9)).c_str(),
                human(at(0.99)).c_str(), human(static_cast<double>(sizes.back())).c_str(),
                static_cast<unsigned long long>(big_count), human(static_cast<double>(big_bytes)).c_str());
    if (profile.hub != nullptr)
        std::printf(", %llu of them in %s", static_cast<unsigned long long>(hub_big), dirs[1].path.c_str());
    std::printf("\n");
    return 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: tarvok-mkworkload tree DIR FILES DIRS MIN_BYTES MAX_BYTES\n"
                 "       tarvok-mkworkload shuffled DIR ARCHIVE LIST FILES DIRS DEPTH MIN_BYTES MAX_BYTES\n"
                 "       tarvok-mkworkload big DIR COUNT BYTES\n"
                 "       tarvok-mkworkload images BGRA_DIR BMP_DIR COUNT WIDTH HEIGHT\n"
                 "       tarvok-mkworkload archive OUT.arc FILES DIRS DEPTH MIN_BYTES MAX_BYTES grouped|random\n"
                 "       tarvok-mkworkload grown mixed|binaries DIR ARCHIVE LIST FILES DIRS IMAGES MAX_BYTES\n");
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
    if (mode == "grown" && argc == 10 && parse_number(argv[6], 1000000, a) && a > 0 &&
        parse_number(argv[7], 100000, b) && b > 0 && parse_number(argv[8], a - 1, c) &&
        parse_number(argv[9], 1ull << 30, d) && d > 0) {
        for (const Profile& profile : profiles) {
            if (std::strcmp(argv[2], profile.name) == 0)
                return make_grown(profile, argv[3], argv[4], argv[5], static_cast<unsigned long>(a),
                                  static_cast<unsigned long>(b), static_cast<unsigned long>(c), d) == 0
                           ? 0
                           : 1;
        }
    }
    return usage();
}
