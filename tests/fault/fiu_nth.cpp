// A libfiu policy for the fault tests: fail the Nth call of a failure point.
//
// libfiu's POSIX preload library puts a failure point in front of open, read,
// pread, write, writev, close and others; its own controls (fiu-run -c) can
// fail a point always, at random or only the first time. The tests need to
// hit one chosen call, say the open of the third output file, so this small
// library is preloaded after libfiu's and registers a counting callback with
// libfiu's fiu_enable_external. It reads its rules from the test's
// environment (the tool itself has no such setting):
//
//   TARVOK_FAULT="POINT:FIRST:COUNT:ERRNO[,POINT:FIRST:COUNT:ERRNO...]"
//
// fails calls FIRST .. FIRST+COUNT-1 of POINT (counted from 1; COUNT 0 means
// every call from FIRST on; FIRST 0 never fails and only counts) with errno
// ERRNO. For the ".../reduce" points libfiu shortens the call instead of
// failing it, and ERRNO is not used. With TARVOK_FAULT_COUNTS=FILE the number
// of calls each rule saw is written to FILE at exit, one "POINT CALLS" line
// per rule.
//
// libfiu has no failure point for openat, through which the tool opens its
// output files, so this library wraps openat too, with two points of its own
// under the same rules:
//
//   openat/create   calls with O_CREAT: a new output file
//   openat/write    calls that open for writing without O_CREAT: an
//                   existing file opened to be written over in place
//
// An openat with O_TMPFILE (a large file written without a name first)
// counts as openat/create. Every other openat call (the O_PATH lookups of a
// directory walk) goes straight to the C library, uncounted.
//
// A call's number says little once several threads create files side by
// side, so faults can also be tied to one entry's file or data:
//
//   TARVOK_FAULT_AT="CALL:TARGET:ERRNO[,CALL:TARGET:ERRNO...]"
//
//   create:NAME:ERRNO      every openat with O_CREAT of NAME fails
//   mkdir:NAME:ERRNO       every mkdirat of NAME fails
//   write:NAME:ERRNO       every write, writev, pwrite, pwritev and copy_file_range
//                          into a descriptor opened for NAME fails
//   close:NAME:ERRNO       every close of such a descriptor fails; the
//                          descriptor is released all the same, as Linux does
//   ftruncate:NAME:ERRNO   every ftruncate of such a descriptor fails
//   pread:START+LENGTH:ERRNO
//                          the bytes [START, START+LENGTH) of any file read
//                          with pread (or copy_file_range) are unreadable: a
//                          read that starts among them fails, one that starts
//                          before them stops short where they begin, as a
//                          disk hands over the sectors before a bad one
//
// NAME is matched against the last component of the path handed to openat
// (the tool opens every output file by its own name in its directory; while
// such rules are given, an openat with O_TMPFILE fails with EOPNOTSUPP, as on
// a file system without files that have no name, so that it does), so
// the tests give the files they target names of their own. Such a fault
// persists: it hits every attempt at the entry, whichever thread makes it.
// With TARVOK_FAULT_COUNTS each of these rules adds the lines
// "CALL:TARGET FAILED" and "CALL:TARGET/off-main FAILED" (the failures on
// threads other than the process's first), and every run adds
// "openat/create/off-main CALLS": the files created off the first thread.

// Without FIU_ENABLE, fiu.h turns fiu_init into a no-op macro.
#define FIU_ENABLE 1
#include <fiu-control.h>
#include <fiu.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The tables below are filled by start(), which may run before the
// library's dynamic initialisers: they are constinit, so there are none.
struct Rule {
    char point[128];
    unsigned long first;
    unsigned long count;
    long error;
    std::atomic<unsigned long> calls;   // the tool's workers make calls side by side
};

constexpr int max_rules = 8;
constinit Rule rules[max_rules] = {};
int rule_count = 0;
bool counting = false;

enum class Call { create, mkdir, write, close, ftruncate, pread };

struct Target {
    Call call;
    char text[256];                 // CALL:TARGET as given, for the report
    char name[256];                 // create, mkdir, write, close, ftruncate: the file's name
    std::uint64_t start;            // pread: the unreadable bytes [start, end)
    std::uint64_t end;
    int error;
    std::atomic<unsigned long> failed;
    std::atomic<unsigned long> failed_off_main;
};

constexpr int max_targets = 8;
constinit Target targets[max_targets] = {};
int target_count = 0;
bool targeting = false;   // TARVOK_FAULT_AT was given
bool watching = false;    // either variable was given: creations are counted
constinit std::atomic<unsigned long> creates_off_main{0};

// For every descriptor below max_fds, the targets whose name it was opened
// for, one bit each. Set when openat returns it, cleared when it is closed,
// so a number the kernel hands out again starts clean.
constexpr int max_fds = 1 << 16;
constinit std::atomic<std::uint8_t> opened_for[max_fds] = {};
static_assert(max_targets <= 8, "one bit per target in opened_for");

bool off_main()
{
    return ::gettid() != ::getpid();
}

int decide(const char* name, int* failnum, void** failinfo, unsigned int* flags)
{
    (void)failnum;
    (void)flags;
    if (!counting)
        return 0;
    // How much a ".../reduce" point takes off a call comes from the C
    // library's random(), which the POSIX preload library seeds from the
    // clock as it starts; seeded again here, before the first choice, the
    // shortened calls are the same in every run.
    static std::atomic<bool> seeded{false};
    if (!seeded.exchange(true))
        ::srandom(1);
    for (int i = 0; i < rule_count; ++i) {
        Rule& rule = rules[i];
        if (std::strcmp(rule.point, name) != 0)
            continue;
        const unsigned long call = rule.calls.fetch_add(1, std::memory_order_relaxed) + 1;
        const bool fail =
            rule.first != 0 && call >= rule.first && (rule.count == 0 || call < rule.first + rule.count);
        if (fail)
            *failinfo = reinterpret_cast<void*>(rule.error);
        return fail ? 1 : 0;
    }
    return 0;
}

bool parse(const char* text)
{
    while (*text != '\0') {
        if (rule_count == max_rules)
            return false;
        Rule& rule = rules[rule_count];
        const char* colon = std::strchr(text, ':');
        if (colon == nullptr || static_cast<std::size_t>(colon - text) >= sizeof rule.point)
            return false;
        std::memcpy(rule.point, text, static_cast<std::size_t>(colon - text));
        rule.point[colon - text] = '\0';
        char* end = nullptr;
        rule.first = std::strtoul(colon + 1, &end, 10);
        if (*end != ':')
            return false;
        rule.count = std::strtoul(end + 1, &end, 10);
        if (*end != ':')
            return false;
        rule.error = std::strtol(end + 1, &end, 10);
        if (*end != ',' && *end != '\0')
            return false;
        ++rule_count;
        text = *end == ',' ? end + 1 : end;
    }
    return true;
}

bool parse_call(const char* text, std::size_t length, Call& call)
{
    const struct {
        const char* word;
        Call call;
    } calls[] = {{"create", Call::create}, {"mkdir", Call::mkdir}, {"write", Call::write},
                 {"close", Call::close}, {"ftruncate", Call::ftruncate}, {"pread", Call::pread}};
    for (const auto& known : calls) {
        if (std::strlen(known.word) == length && std::memcmp(known.word, text, length) == 0) {
            call = known.call;
            return true;
        }
    }
    return false;
}

// CALL:TARGET:ERRNO, the target being what lies between the first and the
// last colon.
bool parse_targets(const char* text)
{
    while (*text != '\0') {
        if (target_count == max_targets)
            return false;
        Target& target = targets[target_count];
        const char* stop = std::strchr(text, ',');
        const std::size_t length = stop == nullptr ? std::strlen(text) : static_cast<std::size_t>(stop - text);
        const char* first = static_cast<const char*>(std::memchr(text, ':', length));
        const char* last = first;
        for (const char* c = text + length; first != nullptr && c-- > first;) {
            if (*c == ':') {
                last = c;
                break;
            }
        }
        if (first == nullptr || last == first || static_cast<std::size_t>(last - text) >= sizeof target.text ||
            !parse_call(text, static_cast<std::size_t>(first - text), target.call))
            return false;
        std::memcpy(target.text, text, static_cast<std::size_t>(last - text));
        target.text[last - text] = '\0';
        const std::size_t name_length = static_cast<std::size_t>(last - first - 1);
        std::memcpy(target.name, first + 1, name_length);
        target.name[name_length] = '\0';
        char* end = nullptr;
        if (target.call == Call::pread) {
            target.start = std::strtoull(target.name, &end, 10);
            if (*end != '+')
                return false;
            target.end = target.start + std::strtoull(end + 1, &end, 10);
            if (*end != '\0' || target.end <= target.start)
                return false;
        }
        target.error = static_cast<int>(std::strtol(last + 1, &end, 10));
        if (end != text + length || target.error <= 0)
            return false;
        ++target_count;
        text = stop == nullptr ? text + length : stop + 1;
    }
    return true;
}

int note_failure(Target& target)
{
    target.failed.fetch_add(1, std::memory_order_relaxed);
    if (off_main())
        target.failed_off_main.fetch_add(1, std::memory_order_relaxed);
    return target.error;
}

const char* last_component(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// The error a call of this kind on fd is to fail with, or 0.
int descriptor_fault(Call call, int fd)
{
    if (!targeting || fd < 0 || fd >= max_fds)
        return 0;
    const unsigned bits = opened_for[fd].load(std::memory_order_relaxed);
    for (int i = 0; i < target_count; ++i)
        if ((bits >> i & 1u) != 0 && targets[i].call == call)
            return note_failure(targets[i]);
    return 0;
}

// How much of a read of length bytes at offset may go through before the
// first unreadable range; error is set when the read starts inside one.
std::size_t readable(std::uint64_t offset, std::size_t length, int& error)
{
    for (int i = 0; i < target_count; ++i) {
        Target& target = targets[i];
        if (target.call != Call::pread)
            continue;
        if (offset >= target.start && offset < target.end) {
            error = note_failure(target);
            return 0;
        }
        if (offset < target.start && target.start - offset < length)
            length = static_cast<std::size_t>(target.start - offset);
    }
    return length;
}

template <typename Function>
Function next_of(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void start()
{
    const char* text = std::getenv("TARVOK_FAULT");
    const char* at = std::getenv("TARVOK_FAULT_AT");
    if (at != nullptr && !parse_targets(at)) {
        std::fprintf(stderr, "fiu_nth: cannot parse TARVOK_FAULT_AT=%s\n", at);
        std::_Exit(125);
    }
    targeting = at != nullptr;
    watching = targeting || text != nullptr;
    if (text == nullptr)
        return;
    if (!parse(text)) {
        std::fprintf(stderr, "fiu_nth: cannot parse TARVOK_FAULT=%s\n", text);
        std::_Exit(125);
    }
    // A fixed seed makes libfiu's own random choices the same in every run.
    fiu_set_prng_seed(1);
    fiu_init(0);
    for (int i = 0; i < rule_count; ++i) {
        if (fiu_enable_external(rules[i].point, 1, nullptr, 0, decide) != 0) {
            std::fprintf(stderr, "fiu_nth: cannot enable %s\n", rules[i].point);
            std::_Exit(125);
        }
    }
    counting = true;
}

__attribute__((destructor)) void finish()
{
    // The report's own file calls are not counted.
    counting = false;
    targeting = false;
    const bool watched = watching;
    watching = false;
    const char* path = std::getenv("TARVOK_FAULT_COUNTS");
    if (path == nullptr || !watched)
        return;
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr)
        return;
    for (int i = 0; i < rule_count; ++i)
        std::fprintf(out, "%s %lu\n", rules[i].point, rules[i].calls.load());
    for (int i = 0; i < target_count; ++i) {
        std::fprintf(out, "%s %lu\n", targets[i].text, targets[i].failed.load());
        std::fprintf(out, "%s/off-main %lu\n", targets[i].text, targets[i].failed_off_main.load());
    }
    std::fprintf(out, "openat/create/off-main %lu\n", creates_off_main.load());
    std::fclose(out);
}

}  // namespace

extern "C" int openat(int dirfd, const char* path, int flags, ...)
{
    // The mode is there only when the call may create a file.
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        std::va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    using Openat = int (*)(int, const char*, int, ...);
    static const Openat next = next_of<Openat>("openat");
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const bool anonymous = (flags & O_TMPFILE) == O_TMPFILE;
    if (targeting && anonymous) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (watching && ((flags & O_CREAT) != 0 || anonymous) && off_main())
        creates_off_main.fetch_add(1, std::memory_order_relaxed);
    if (targeting && (flags & O_CREAT) != 0) {
        for (int i = 0; i < target_count; ++i) {
            if (targets[i].call == Call::create && std::strcmp(targets[i].name, last_component(path)) == 0) {
                errno = note_failure(targets[i]);
                return -1;
            }
        }
    }
    const char* point = nullptr;
    if ((flags & O_CREAT) != 0 || anonymous)
        point = "openat/create";
    else if ((flags & O_ACCMODE) != O_RDONLY)
        point = "openat/write";
    if (point != nullptr && counting && fiu_fail(point) != 0) {
        errno = static_cast<int>(reinterpret_cast<long>(fiu_failinfo()));
        return -1;
    }
    const int fd = next(dirfd, path, flags, mode);
    if (targeting && fd >= 0 && fd < max_fds) {
        unsigned bits = 0;
        if ((flags & O_PATH) == 0) {
            for (int i = 0; i < target_count; ++i)
                if (targets[i].call != Call::create && targets[i].call != Call::mkdir && targets[i].call != Call::pread &&
                    std::strcmp(targets[i].name, last_component(path)) == 0)
                    bits |= 1u << i;
        }
        opened_for[fd].store(static_cast<std::uint8_t>(bits), std::memory_order_relaxed);
    }
    return fd;
}

extern "C" int mkdirat(int dirfd, const char* path, mode_t mode)
{
    using Mkdirat = int (*)(int, const char*, mode_t);
    static const Mkdirat next = next_of<Mkdirat>("mkdirat");
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    for (int i = 0; targeting && i < target_count; ++i) {
        if (targets[i].call == Call::mkdir && std::strcmp(targets[i].name, last_component(path)) == 0) {
            errno = note_failure(targets[i]);
            return -1;
        }
    }
    return next(dirfd, path, mode);
}

extern "C" int close(int fd)
{
    using Close = int (*)(int);
    static const Close next = next_of<Close>("close");
    int error = 0;
    if (targeting && fd >= 0 && fd < max_fds) {
        error = descriptor_fault(Call::close, fd);
        // Cleared before the number is free for another open.
        opened_for[fd].store(0, std::memory_order_relaxed);
    }
    const int result = next(fd);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return result;
}

extern "C" ssize_t write(int fd, const void* bytes, size_t length)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write next = next_of<Write>("write");
    if (const int error = descriptor_fault(Call::write, fd); error != 0) {
        errno = error;
        return -1;
    }
    return next(fd, bytes, length);
}

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t length, off_t offset)
{
    using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
    static const Pwrite next = next_of<Pwrite>("pwrite");
    if (const int error = descriptor_fault(Call::write, fd); error != 0) {
        errno = error;
        return -1;
    }
    return next(fd, bytes, length, offset);
}

extern "C" ssize_t writev(int fd, const struct iovec* pieces, int count)
{
    using Writev = ssize_t (*)(int, const struct iovec*, int);
    static const Writev next = next_of<Writev>("writev");
    if (const int error = descriptor_fault(Call::write, fd); error != 0) {
        errno = error;
        return -1;
    }
    return next(fd, pieces, count);
}

extern "C" ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset)
{
    using Pwritev = ssize_t (*)(int, const struct iovec*, int, off_t);
    static const Pwritev next = next_of<Pwritev>("pwritev");
    if (const int error = descriptor_fault(Call::write, fd); error != 0) {
        errno = error;
        return -1;
    }
    return next(fd, pieces, count, offset);
}

extern "C" int ftruncate(int fd, off_t length) noexcept
{
    using Ftruncate = int (*)(int, off_t);
    static const Ftruncate next = next_of<Ftruncate>("ftruncate");
    if (const int error = descriptor_fault(Call::ftruncate, fd); error != 0) {
        errno = error;
        return -1;
    }
    return next(fd, length);
}

extern "C" ssize_t pread(int fd, void* bytes, size_t length, off_t offset)
{
    using Pread = ssize_t (*)(int, void*, size_t, off_t);
    static const Pread next = next_of<Pread>("pread");
    if (targeting && offset >= 0) {
        int error = 0;
        length = readable(static_cast<std::uint64_t>(offset), length, error);
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return next(fd, bytes, length, offset);
}

extern "C" ssize_t copy_file_range(int in_fd, off64_t* in_offset, int out_fd, off64_t* out_offset, size_t length,
                                   unsigned int flags)
{
    using CopyFileRange = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int);
    static const CopyFileRange next = next_of<CopyFileRange>("copy_file_range");
    if (targeting) {
        int error = descriptor_fault(Call::write, out_fd);
        const off64_t from = in_offset != nullptr ? *in_offset : ::lseek(in_fd, 0, SEEK_CUR);
        if (error == 0 && from >= 0)
            length = readable(static_cast<std::uint64_t>(from), length, error);
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return next(in_fd, in_offset, out_fd, out_offset, length, flags);
}
