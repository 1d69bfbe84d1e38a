// tarvok-floor: the least work that extracting an archive takes, for the
// benchmark to time beside the extractors.
//
//   tarvok-floor files THREADS ARCHIVE
//       extracts ARCHIVE into the current directory, which must hold none of
//       its names yet, the plainest way there is: the calling thread makes
//       the directory entries one after another in archive order, while
//       THREADS threads (the calling one among them, once it has made the
//       last directory) take the file entries from one shared counter, in
//       archive order, each with open (the whole name, relative to the
//       current directory), its bytes (below) and close. A file waits until
//       every directory entry before it in the archive is made, so a thread
//       never opens a file in a directory not yet there; an archive that
//       lists each directory just before its files is written while its
//       later directories are still being made.
//   tarvok-floor directories THREADS ARCHIVE
//       the same output, with the work cut the other way: THREADS threads
//       take whole directories, the next one not yet taken in archive
//       order, each making its directory (after its parent, waiting for
//       that if another thread has it) and writing all of its files with
//       openat on that directory, so that no two threads ever create files
//       in the same directory. The files at the top level, if any, are one
//       more such unit of work, taken first.
//   tarvok-floor read FILE
//       reads FILE from its start to its end, one read of 256 KiB after
//       another into the same buffer, and writes nothing: what every
//       extraction of FILE pays at least for its reads.
//
// With one thread, files and directories run everything on the calling
// thread. Both write each file's own bytes, taken from the archive, each
// byte copied once, from the archive's pages to the file's, and nothing
// decoded or checked: a file's first 16 bytes are read (pread) to tell an
// image, then the file is copied with copy_file_range from the archive (the
// kernel's copy: on ext4 no dearer than a write from the mapping for small
// files, and the cheapest way measured for large ones), or, where the kernel
// refuses that, written with one write from a read-only mapping of the
// archive; an entry holding a raw image tagged "BGRA" whose pixels are
// exactly width x height x 4 bytes comes out as its BMP, with a gathered
// write, from the mapping, of the 54-byte header and the rows bottom row
// first (as many writev calls as the rows need), under the name with its
// extension made ".bmp". The output is therefore the tree that an extractor
// must produce, byte for byte. Names are used as they are stored, '/'
// between their components. Before the threads start, the floor reads the
// archive's index, in one pass (directories: and sorts the files into their
// directories). The pages of the mapping that the images and the writes
// touch count in the process's resident size.
//
// Exit status 0, or 1 with a message on standard error.

#include "base/byte_order.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

struct File {
    std::string name;
    std::uint64_t offset = 0;  // of its bytes in the archive
    std::uint32_t size = 0;
    std::size_t directories_before = 0;  // directory entries listed before it
};

struct Archive {
    std::vector<std::string> directories;  // in archive order
    std::vector<File> files;               // in archive order
    const std::uint8_t* bytes = nullptr;   // the whole archive, mapped
    int fd = -1;                           // the archive, open for reading
};

[[noreturn]] void fail(const std::string& what, int error)
{
    std::fprintf(stderr, "tarvok-floor: %s (%s)\n", what.c_str(), std::strerror(error));
    std::exit(1);
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "tarvok-floor: %s\n", what.c_str());
    std::exit(1);
}

// Maps the archive and lists its entries. The mapping stays until exit.
Archive open_archive(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open " + path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail("cannot stat " + path, errno);
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    if (length < 16)
        fail(path + ": too short for an archive");
    // Read front to back as an extractor reads it: the kernel reads ahead
    // further for the mapping's faults too.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        fail("cannot map " + path, errno);
    Archive archive;
    archive.bytes = static_cast<const std::uint8_t*>(map);
    archive.fd = fd;

    const std::uint64_t index_offset = get_u32(archive.bytes + 8);
    if (index_offset + 32 > length)
        fail(path + ": index beyond the end");
    const std::uint8_t* index = archive.bytes + index_offset;
    const std::uint64_t index_size = get_u32(index + 8);
    const std::uint64_t count = get_u32(index + 24);
    if (index_size < 32 || index_offset + index_size > length || count * 32 > index_size - 32)
        fail(path + ": bad index");
    const std::uint8_t* records = index + 32;
    const std::uint8_t* name = records + count * 32;
    const std::uint8_t* end = index + index_size;
    std::uint64_t data = 16;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (end - name < 2)
            fail(path + ": names run past the index");
        const std::size_t name_length = static_cast<std::size_t>(name[0] | name[1] << 8);
        if (static_cast<std::size_t>(end - name - 2) < name_length)
            fail(path + ": names run past the index");
        std::string entry(reinterpret_cast<const char*>(name + 2), name_length);
        name += 2 + name_length;
        const std::uint32_t size = get_u32(records + i * 32 + 16);
        if (size == 0) {
            archive.directories.push_back(std::move(entry));
            continue;
        }
        if (data + size > index_offset)
            fail(path + ": entry data beyond the index");
        archive.files.push_back({std::move(entry), data, size, archive.directories.size()});
        data += size;
    }
    return archive;
}

// Writes the pieces in order at fd's position, through as many writev
// calls as they need.
void write_pieces(int fd, iovec* pieces, std::size_t count, const std::string& name)
{
    while (count > 0) {
        const int batch = static_cast<int>(std::min<std::size_t>(count, IOV_MAX));
        ssize_t put = ::writev(fd, pieces, batch);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            fail("cannot write " + name, put < 0 ? errno : EIO);
        auto done = static_cast<std::size_t>(put);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
}

// The name an image entry comes out under: its last component's extension
// made ".bmp", or ".bmp" added where it has none.
std::string bmp_name(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return name.substr(0, dot) + ".bmp";
    return name + ".bmp";
}

// Whether copy_file_range copies from the archive to the output's files;
// after its first refusal every file is written from the mapping.
std::atomic<bool> kernel_copies{true};

// Errors after which a plain write may still copy the bytes: the kernel or
// the file systems do not copy between these two files.
bool copy_refused(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF ||
           error == EPERM || error == ETXTBSY;
}

// Reads the first 16 bytes of file into head.
bool read_head(const Archive& archive, const File& file, std::uint8_t* head)
{
    for (;;) {
        ssize_t got = ::pread(archive.fd, head, 16, static_cast<off_t>(file.offset));
        if (got == 16)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        fail("cannot read " + file.name, got < 0 ? errno : EIO);
    }
}

// Creates name (relative to dir) for the file's bytes and writes them, as
// the BMP when they are an image. rows: scratch for the image's pieces.
void write_file(int dir, const File& file, const std::string& name, const Archive& archive,
                std::vector<iovec>& rows)
{
    const std::uint8_t* bytes = archive.bytes + file.offset;
    // Whether it is an image, from its first bytes, read rather than looked
    // at through the mapping: a look would map the pages around them.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t head[16];
    bool image = file.size >= 16 && read_head(archive, file, head) && std::memcmp(head, "BGRA", 4) == 0;
    if (image) {
        width = get_u32(head + 8);
        height = get_u32(head + 12);
        image = static_cast<std::uint64_t>(width) * height * 4 == file.size - 16;
    }
    const std::string out = image ? bmp_name(name) : name;
    const int fd = ::openat(dir, out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        fail("cannot create " + out, errno);
    if (image) {
        std::uint8_t header[54] = {'B', 'M'};
        put_u32(header + 2, file.size + 38);
        put_u32(header + 10, 54);
        put_u32(header + 14, 40);
        put_u32(header + 18, width);
        put_u32(header + 22, height);
        put_u16(header + 26, 1);
        put_u16(header + 28, 32);
        const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
        rows.resize(1 + static_cast<std::size_t>(height));
        rows[0] = {header, sizeof header};
        const std::uint8_t* pixels = bytes + 16;
        for (std::uint32_t row = 0; row < height; ++row) {
            const std::size_t from = static_cast<std::size_t>(height - 1 - row) * row_bytes;
            rows[1 + row] = {const_cast<std::uint8_t*>(pixels + from), row_bytes};
        }
        write_pieces(fd, rows.data(), rows.size(), out);
    } else {
        // The kernel copies from the archive's pages to the file's; where it
        // will not, a write from the mapping does the same copy.
        std::size_t done = 0;
        auto from = static_cast<loff_t>(file.offset);
        while (done < file.size && kernel_copies.load(std::memory_order_relaxed)) {
            ssize_t put = ::copy_file_range(archive.fd, &from, fd, nullptr, file.size - done, 0);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                if (put < 0 && done == 0 && copy_refused(errno)) {
                    kernel_copies.store(false, std::memory_order_relaxed);
                    break;
                }
                fail("cannot write " + out, put < 0 ? errno : EIO);
            }
            done += static_cast<std::size_t>(put);
        }
        while (done < file.size) {
            ssize_t put = ::write(fd, bytes + done, file.size - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                fail("cannot write " + out, put < 0 ? errno : EIO);
            done += static_cast<std::size_t>(put);
        }
    }
    if (::close(fd) != 0)
        fail("cannot write " + out, errno);
}

// Makes directory name; its parents too, should the archive not list them
// first.
void make_directory(const std::string& name)
{
    if (::mkdir(name.c_str(), 0777) == 0 || errno == EEXIST)
        return;
    if (errno == ENOENT) {
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            const std::string parent = name.substr(0, slash);
            if (!parent.empty() && ::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST)
                fail("cannot create " + parent, errno);
        }
        if (::mkdir(name.c_str(), 0777) == 0 || errno == EEXIST)
            return;
    }
    fail("cannot create " + name, errno);
}

// Runs work on threads - 1 new threads and on the calling one, between
// which first runs on the calling thread alone, and joins them.
template <typename First, typename Work>
void run_threads(unsigned threads, First first, Work work)
{
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    first();
    work();
    for (std::thread& helper : helpers)
        helper.join();
}

int write_files(unsigned threads, const std::string& path)
{
    const Archive archive = open_archive(path);
    std::atomic<std::size_t> made{0};  // directory entries made so far
    std::atomic<std::size_t> next{0};
    auto make_directories = [&] {
        for (std::size_t d = 0; d < archive.directories.size(); ++d) {
            make_directory(archive.directories[d]);
            made.store(d + 1, std::memory_order_release);
        }
    };
    auto take_files = [&] {
        std::vector<iovec> rows;
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < archive.files.size();
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            const File& file = archive.files[i];
            while (made.load(std::memory_order_acquire) < file.directories_before)
                std::this_thread::yield();
            write_file(AT_FDCWD, file, file.name, archive, rows);
        }
    };
    run_threads(threads, make_directories, take_files);
    return 0;
}

// One unit of work of the directories mode: a directory and its files (the
// top level's own files: the unit with an empty name). parent: the unit of
// the directory it is in (0 for the top level).
struct Unit {
    std::string name;
    std::vector<const File*> files;
    std::size_t parent = 0;
};

int write_directories(unsigned threads, const std::string& path)
{
    const Archive archive = open_archive(path);
    std::vector<Unit> units(1);
    std::unordered_map<std::string_view, std::size_t> unit_of;
    units.reserve(archive.directories.size() + 1);
    for (const std::string& name : archive.directories) {
        Unit unit{name, {}, 0};
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos) {
            auto parent = unit_of.find(std::string_view(name).substr(0, slash));
            if (parent == unit_of.end())
                fail(path + ": directory listed before its parent: " + name);
            unit.parent = parent->second;
        }
        if (!unit_of.emplace(name, units.size()).second)
            fail(path + ": directory listed twice: " + name);
        units.push_back(std::move(unit));
    }
    for (const File& file : archive.files) {
        const std::size_t slash = file.name.rfind('/');
        std::size_t unit = 0;
        if (slash != std::string::npos) {
            auto found = unit_of.find(std::string_view(file.name).substr(0, slash));
            if (found == unit_of.end())
                fail(path + ": file in no listed directory: " + file.name);
            unit = found->second;
        }
        units[unit].files.push_back(&file);
    }

    std::unique_ptr<std::atomic<bool>[]> made(new std::atomic<bool>[units.size()]);
    for (std::size_t i = 0; i < units.size(); ++i)
        made[i].store(i == 0, std::memory_order_relaxed);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::vector<iovec> rows;
        std::string base;
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < units.size();
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            const Unit& unit = units[i];
            int dir = AT_FDCWD;
            if (i > 0) {
                while (!made[unit.parent].load(std::memory_order_acquire))
                    std::this_thread::yield();
                if (::mkdir(unit.name.c_str(), 0777) != 0)
                    fail("cannot create " + unit.name, errno);
                made[i].store(true, std::memory_order_release);
                dir = ::open(unit.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (dir < 0)
                    fail("cannot open " + unit.name, errno);
            }
            for (const File* file : unit.files) {
                base.assign(file->name, i > 0 ? unit.name.size() + 1 : 0);
                write_file(dir, *file, base, archive, rows);
            }
            if (dir != AT_FDCWD)
                ::close(dir);
        }
    };
    run_threads(threads, [] {}, work);
    return 0;
}

int read_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open " + path, errno);
    // The size of the extractor's worker buffers, on a page boundary as the
    // file's bytes are: copies between different offsets within a page run
    // several times slower on some processors.
    constexpr std::size_t size = 256 << 10;
    char* buffer = static_cast<char*>(std::aligned_alloc(4096, size));
    if (buffer == nullptr)
        fail("cannot allocate a buffer", ENOMEM);
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot read " + path, errno);
        if (n == 0)
            break;
    }
    std::free(buffer);
    ::close(fd);
    return 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: tarvok-floor files THREADS ARCHIVE\n"
                 "       tarvok-floor directories THREADS ARCHIVE\n"
                 "       tarvok-floor read FILE\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "read")
        return read_file(argv[2]);
    if (argc != 4)
        return usage();
    const std::string mode = argv[1];
    if (mode != "files" && mode != "directories")
        return usage();
    char* end = nullptr;
    errno = 0;
    unsigned long threads = std::strtoul(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || threads < 1 || threads > 256)
        return usage();
    if (mode == "files")
        return write_files(static_cast<unsigned>(threads), argv[3]);
    return write_directories(static_cast<unsigned>(threads), argv[3]);
}
