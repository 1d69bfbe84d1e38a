// tarvok-mkarchive: packs a directory tree into an archive that tarvok can
// unpack, or writes a small built-in sample archive. A test and benchmark
// helper built on the test-side archive writer; it is not installed.
//
//   tarvok-mkarchive SRC_DIR OUT.arc
//   tarvok-mkarchive --sample OUT.arc

#include "support/archive_writer.h"
#include "support/directory_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Walks a directory tree depth first and streams its directories and non-empty regular files into
// one archive. pack_tree opens the output, notes its identity in a PackRun, opens the stream, runs
// pack_directory and finishes the stream, in that order. The same PackRun goes by reference
// through the whole recursion, so the stream and the counters are shared by all levels. A failure
// is printed where it is found and travels up as a nonzero status, on which pack_tree removes the
// output. The sample takes another path: its entries are built in memory and handed to
// write_archive in one call.
struct PackRun {
    ArchiveStream stream;
    // Device and inode together identify the output file, whatever path or hard link leads to it.
    dev_t out_device = 0;
    ino_t out_inode = 0;
    std::uint64_t directories = 0;
    std::uint64_t files = 0;
    // Sum of the packed files' sizes as lstat gave them, without names or other archive overhead.
    std::uint64_t data_bytes = 0;
    // Counts empty files and special files such as symbolic links, but not the output archive when
    // it is met in the tree.
    std::uint64_t skipped = 0;
};

// Appends the low byte first whatever the host's byte order: 4 becomes 04 00 00 00.
void put_u32_le(std::string& bytes, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> shift)));
}

// A 4x3 raw image tagged "BGRA": rows red, green, blue from top to bottom,
// each ending in one white pixel, all fully opaque. Pixels are stored as
// blue, green, red, alpha.
std::string sample_logo()
{
    constexpr std::uint32_t width = 4;
    constexpr std::uint32_t height = 3;
    std::string image = "BGRA";
    image += "\x5a\xa5\x5a\xa5";  // not interpreted
    // These numbers contain zero bytes, at which appending a C string would stop, so they are
    // pushed byte by byte.
    put_u32_le(image, width);
    put_u32_le(image, height);
    const unsigned char row_colour[height][3] = {{0x00, 0x00, 0xFF}, {0x00, 0xFF, 0x00}, {0xFF, 0x00, 0x00}};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            bool white = x == width - 1;
            for (int c = 0; c < 3; ++c)
                image.push_back(static_cast<char>(white ? 0xFF : row_colour[y][c]));
            image.push_back(static_cast<char>(0xFF));
        }
    }
    // 16 header bytes and 4 * 3 pixels of 4 bytes: 64 bytes in all.
    return image;
}

// Each directory stands before the entries inside it, and no file is empty, since a stored size of
// 0 would mark a directory.
std::vector<TestEntry> sample_entries()
{
    std::string all_bytes;
    for (int value = 0; value < 256; ++value)
        all_bytes.push_back(static_cast<char>(value));

    return {
        file("README.txt", "This folder was unpacked by tarvok from sample.arc.\n"),
        dir("docs"),
        file("docs/guide.txt", "tarvok unpacks one archive into the current directory.\n"
                               "Run it as: tarvok ARCHIVE\n"),
        dir("docs/notes"),
        dir("docs/notes/2024"),
        file("docs/notes/2024/todo.txt", "- odd sizes\n- nested folders\n"),
        dir("data"),
        file("data/all-bytes.bin", all_bytes),
        dir("pictures"),
        // Image entry: a raw BGRA image, which tarvok writes as pictures/logo.bmp.
        file("pictures/logo.raw", sample_logo()),
    };
}

// relative is empty for the top and otherwise the path below root; only that part is stored. With
// root "src" and relative "a", the file "x" is read from "src/a/x" and stored as "a/x".
int pack_directory(PackRun& run, const std::string& root, const std::string& relative)
{
    std::string here = relative.empty() ? root : root + "/" + relative;
    std::vector<std::string> names;
    if (list_directory(here, names) != 0) {
        std::fprintf(stderr, "tarvok-mkarchive: cannot read directory %s (%s)\n", here.c_str(), std::strerror(errno));
        return -1;
    }
    // Fixes the order of entries, which otherwise would depend on the file system.
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        std::string entry_name = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + entry_name;
        // Counts bytes of the whole relative path, not of the last component: 65535 is accepted,
        // 65536 stops the run.
        if (entry_name.size() > std::numeric_limits<std::uint16_t>::max()) {
            std::fprintf(stderr, "tarvok-mkarchive: name too long for an archive: %s\n", full.c_str());
            return -1;
        }
        struct stat info {};
        // lstat does not follow symbolic links, so a link is skipped below and cannot lead the
        // walk out of the tree or into a loop.
        if (::lstat(full.c_str(), &info) != 0) {
            std::fprintf(stderr, "tarvok-mkarchive: cannot stat %s (%s)\n", full.c_str(), std::strerror(errno));
            return -1;
        }
        if (S_ISDIR(info.st_mode)) {
            // The directory's own entry goes in before the recursion, so parents precede their
            // contents and an empty directory is kept too.
            if (stream_directory(run.stream, entry_name) != 0) {
                std::fprintf(stderr, "tarvok-mkarchive: cannot add %s (%s)\n", full.c_str(), std::strerror(errno));
                return -1;
            }
            ++run.directories;
            if (pack_directory(run, root, entry_name) != 0)
                return -1;
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            std::fprintf(stderr, "tarvok-mkarchive: skipping %s (not a regular file or directory)\n", full.c_str());
            ++run.skipped;
            continue;
        }
        // Inode numbers are unique only within one device, so both must match.
        if (info.st_dev == run.out_device && info.st_ino == run.out_inode)
            continue;  // the archive being written lies inside the tree
        if (info.st_size == 0) {
            // Stored size 0 means a directory, so an empty file has no representation.
            std::fprintf(stderr, "tarvok-mkarchive: skipping %s (empty files cannot be stored)\n", full.c_str());
            ++run.skipped;
            continue;
        }
        std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
        // Limit for a single file: 4294967295 bytes still pass. The total is a separate matter,
        // reported when the stream is finished.
        if (size > std::numeric_limits<std::uint32_t>::max()) {
            std::fprintf(stderr, "tarvok-mkarchive: %s is 4 GiB or larger and cannot be stored\n", full.c_str());
            return -1;
        }
        int in_fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (in_fd < 0) {
            std::fprintf(stderr, "tarvok-mkarchive: cannot open %s (%s)\n", full.c_str(), std::strerror(errno));
            return -1;
        }
        int status = stream_file_from_fd(run.stream, entry_name, in_fd, size);
        // close may change errno, so the copy's error is kept for the message.
        int saved = errno;
        ::close(in_fd);
        if (status != 0) {
            std::fprintf(stderr, "tarvok-mkarchive: cannot copy %s (%s)\n", full.c_str(), std::strerror(saved));
            return -1;
        }
        ++run.files;
        run.data_bytes += size;
    }
    return 0;
}

// The source is checked before the output is opened, because O_TRUNC would already have emptied an
// existing archive. stat follows links here, so the source itself may be a link to a directory.
int pack_tree(const std::string& source, const std::string& out_path)
{
    struct stat source_info {};
    if (::stat(source.c_str(), &source_info) != 0 || !S_ISDIR(source_info.st_mode)) {
        std::fprintf(stderr, "tarvok-mkarchive: %s is not a directory\n", source.c_str());
        return -1;
    }
    int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out_fd < 0) {
        std::fprintf(stderr, "tarvok-mkarchive: cannot create %s (%s)\n", out_path.c_str(), std::strerror(errno));
        return -1;
    }
    PackRun run;
    struct stat out_info {};
    ::fstat(out_fd, &out_info);
    // Must be set before the walk starts, as pack_directory compares every regular file with it.
    run.out_device = out_info.st_dev;
    run.out_inode = out_info.st_ino;

    // pack_directory reports its own failures; the writes around it are reported here.
    int status = stream_open_fd(run.stream, out_fd);
    if (status != 0)
        std::fprintf(stderr, "tarvok-mkarchive: cannot write %s (%s)\n", out_path.c_str(), std::strerror(errno));
    if (status == 0)
        status = pack_directory(run, source, "");
    if (status == 0) {
        status = stream_finish(run.stream);
        if (status != 0) {
            std::fprintf(stderr, "tarvok-mkarchive: cannot finish %s (%s)\n", out_path.c_str(),
                         errno == EFBIG ? "the data do not fit below 4 GiB" : std::strerror(errno));
        }
    }
    // close stands first in the condition so that it runs after a failure too; its own error is
    // reported only if nothing failed earlier.
    if (::close(out_fd) != 0 && status == 0) {
        std::fprintf(stderr, "tarvok-mkarchive: cannot write %s (%s)\n", out_path.c_str(), std::strerror(errno));
        status = -1;
    }
    if (status != 0) {
        ::unlink(out_path.c_str());
        return -1;
    }
    std::printf("%s: %llu directories, %llu files, %llu data bytes, %llu skipped\n", out_path.c_str(),
                static_cast<unsigned long long>(run.directories), static_cast<unsigned long long>(run.files),
                static_cast<unsigned long long>(run.data_bytes), static_cast<unsigned long long>(run.skipped));
    return 0;
}

} // namespace

// Exit status is 0 on success, 1 when writing or packing fails and 2 for wrong arguments.
int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--sample") == 0) {
        if (write_archive(argv[2], sample_entries()) != 0) {
            std::fprintf(stderr, "tarvok-mkarchive: cannot write %s (%s)\n", argv[2], std::strerror(errno));
            ::unlink(argv[2]);
            return 1;
        }
        return 0;
    }
    // A first argument starting with '-' is taken for an unknown option; a directory with such a
    // name can be given as "./-name".
    if (argc == 3 && argv[1][0] != '-')
        return pack_tree(argv[1], argv[2]) == 0 ? 0 : 1;
    std::fprintf(stderr, "usage: tarvok-mkarchive SRC_DIR OUT.arc\n"
                         "       tarvok-mkarchive --sample OUT.arc\n");
    return 2;
}
