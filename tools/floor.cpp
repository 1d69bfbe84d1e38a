// tarvok-floor: the least work that creating a tree of small files takes,
// and that reading an archive takes, for the benchmark to time beside the
// extractors.
//
//   tarvok-floor list TREE LAYOUT
//       records TREE's layout in the file LAYOUT: its directories, at any
//       depth, and the name and size of every file. TREE holds files and
//       directories, nothing else. Not timed.
//   tarvok-floor write THREADS LAYOUT
//       creates that layout in the current directory: each directory with
//       mkdir, each file with openat, one write of its size and close. The
//       bytes written are a fixed filler, not TREE's contents: no archive
//       is read and nothing is decoded or checked. THREADS threads (1 to
//       256) take whole directories, the next one not yet taken, so no two
//       threads ever create files in the same directory; the files at the
//       top level, if any, are one more such unit of work. A directory
//       comes after its parent in the layout, so is taken after it; a
//       thread that takes it before its parent is made waits for that.
//       With one thread everything runs on the calling thread.
//   tarvok-floor read FILE
//       reads FILE from its start to its end, one read of 256 KiB after
//       another into the same buffer, and writes nothing: what every
//       extraction of FILE pays at least for its reads.
//
// Exit status 0, or 1 with a message on standard error.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

struct File {
    std::string name;
    std::size_t size = 0;
};

// One unit of work: a directory and its files. The top level's own files
// are the unit with an empty name. parent: the unit of the directory it is
// in (0 for the top level).
struct Directory {
    std::string name;
    std::vector<File> files;
    std::size_t parent = 0;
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

// The entries of directory fd, sorted, without "." and "..".
std::vector<std::string> entries_of(int fd, const std::string& path)
{
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr)
        fail("cannot read " + path, errno);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    if (errno != 0)
        fail("cannot read " + path, errno);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Adds the unit of directory path (below tree; "" for the top) and, after
// it, those of its subdirectories, sorted, depth first.
void list_unit(const std::string& tree, const std::string& path, std::vector<Directory>& units)
{
    const std::string full = path.empty() ? tree : tree + "/" + path;
    int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open " + full, errno);
    const std::size_t self = units.size();
    units.push_back({path, {}, 0});
    std::vector<std::string> subdirectories;
    for (const std::string& name : entries_of(::dup(fd), full)) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail("cannot stat " + full + "/" + name, errno);
        if (S_ISREG(st.st_mode))
            units[self].files.push_back({name, static_cast<std::size_t>(st.st_size)});
        else if (S_ISDIR(st.st_mode))
            subdirectories.push_back(path.empty() ? name : path + "/" + name);
        else
            fail(full + "/" + name + " is neither a file nor a directory");
    }
    ::close(fd);
    for (const std::string& sub : subdirectories)
        list_unit(tree, sub, units);
}

// Layout file, one line each, in the order they are created:
//   d PATH         a directory (its parent's line comes before it); the
//                  files after it are its own
//   f SIZE NAME    a file (before the first d: at the top level)
int list(const std::string& tree, const std::string& layout)
{
    std::vector<Directory> units;
    list_unit(tree, "", units);

    FILE* out = std::fopen(layout.c_str(), "w");
    if (out == nullptr)
        fail("cannot create " + layout, errno);
    for (const Directory& unit : units) {
        if (!unit.name.empty())
            std::fprintf(out, "d %s\n", unit.name.c_str());
        for (const File& file : unit.files)
            std::fprintf(out, "f %zu %s\n", file.size, file.name.c_str());
    }
    if (std::fclose(out) != 0)
        fail("cannot write " + layout, errno);
    return 0;
}

std::vector<Directory> read_layout(const std::string& layout, std::size_t& largest)
{
    int fd = ::open(layout.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open " + layout, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail("cannot stat " + layout, errno);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot read " + layout, n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);

    std::vector<Directory> units(1);
    std::unordered_map<std::string, std::size_t> unit_of;
    largest = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            fail(layout + ": last line unterminated");
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (line.size() > 2 && line.substr(0, 2) == "d ") {
            Directory unit{std::string(line.substr(2)), {}, 0};
            const std::size_t slash = unit.name.rfind('/');
            if (slash != std::string::npos) {
                auto parent = unit_of.find(unit.name.substr(0, slash));
                if (parent == unit_of.end())
                    fail(layout + ": directory before its parent: " + unit.name);
                unit.parent = parent->second;
            }
            unit_of.emplace(unit.name, units.size());
            units.push_back(std::move(unit));
            continue;
        }
        std::size_t space = line.find(' ', 2);
        if (line.size() < 5 || line.substr(0, 2) != "f " || space == std::string_view::npos || space + 1 >= line.size())
            fail(layout + ": bad line " + std::string(line));
        std::size_t size = 0;
        for (char c : line.substr(2, space - 2)) {
            if (c < '0' || c > '9')
                fail(layout + ": bad size in " + std::string(line));
            size = size * 10 + static_cast<std::size_t>(c - '0');
        }
        largest = std::max(largest, size);
        units.back().files.push_back({std::string(line.substr(space + 1)), size});
    }
    return units;
}

// made[i]: whether unit i's directory exists yet.
void write_unit(const Directory& unit, const std::vector<char>& filler, std::atomic<bool>* made, std::size_t self)
{
    int dir = AT_FDCWD;
    if (!unit.name.empty()) {
        while (!made[unit.parent].load(std::memory_order_acquire))
            std::this_thread::yield();
        if (::mkdir(unit.name.c_str(), 0777) != 0)
            fail("cannot create " + unit.name, errno);
        made[self].store(true, std::memory_order_release);
        dir = ::open(unit.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            fail("cannot open " + unit.name, errno);
    }
    for (const File& file : unit.files) {
        int fd = ::openat(dir, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            fail("cannot create " + unit.name + "/" + file.name, errno);
        std::size_t done = 0;
        while (done < file.size) {
            ssize_t n = ::write(fd, filler.data() + done, file.size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail("cannot write " + unit.name + "/" + file.name, n < 0 ? errno : EIO);
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0)
            fail("cannot write " + unit.name + "/" + file.name, errno);
    }
    if (dir != AT_FDCWD)
        ::close(dir);
}

int write_tree(unsigned threads, const std::string& layout)
{
    std::size_t largest = 0;
    const std::vector<Directory> units = read_layout(layout, largest);
    // Filler that is neither zero (no hole) nor the same byte throughout.
    std::vector<char> filler(std::max<std::size_t>(largest, 1));
    for (std::size_t i = 0; i < filler.size(); ++i)
        filler[i] = static_cast<char>((i * 131 + 7) & 0xff);

    std::unique_ptr<std::atomic<bool>[]> made(new std::atomic<bool>[units.size()]);
    for (std::size_t i = 0; i < units.size(); ++i)
        made[i].store(i == 0, std::memory_order_relaxed);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < units.size();
             i = next.fetch_add(1, std::memory_order_relaxed))
            write_unit(units[i], filler, made.get(), i);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers)
        helper.join();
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
                 "usage: tarvok-floor list TREE LAYOUT\n"
                 "       tarvok-floor write THREADS LAYOUT\n"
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
    if (mode == "list")
        return list(argv[2], argv[3]);
    if (mode == "write") {
        char* end = nullptr;
        errno = 0;
        unsigned long threads = std::strtoul(argv[2], &end, 10);
        if (errno != 0 || end == argv[2] || *end != '\0' || threads < 1 || threads > 256)
            return usage();
        return write_tree(static_cast<unsigned>(threads), argv[3]);
    }
    return usage();
}
