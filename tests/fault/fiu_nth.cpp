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
// Every other openat call (the O_PATH lookups of a directory walk) goes
// straight to the C library, uncounted.

// Without FIU_ENABLE, fiu.h turns fiu_init into a no-op macro.
#define FIU_ENABLE 1
#include <fiu-control.h>
#include <fiu.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

namespace {

// The table below is filled by start(), which may run before the library's
// dynamic initialisers: it is constinit, so there are none.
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

__attribute__((constructor)) void start()
{
    const char* text = std::getenv("TARVOK_FAULT");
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
    counting = false;   // the report's own file calls are not counted
    const char* path = std::getenv("TARVOK_FAULT_COUNTS");
    if (path == nullptr)
        return;
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr)
        return;
    for (int i = 0; i < rule_count; ++i)
        std::fprintf(out, "%s %lu\n", rules[i].point, rules[i].calls.load());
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
    static const Openat next = reinterpret_cast<Openat>(::dlsym(RTLD_NEXT, "openat"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const char* point = nullptr;
    if ((flags & O_CREAT) != 0)
        point = "openat/create";
    else if ((flags & O_ACCMODE) != O_RDONLY)
        point = "openat/write";
    if (point != nullptr && counting && fiu_fail(point) != 0) {
        errno = static_cast<int>(reinterpret_cast<long>(fiu_failinfo()));
        return -1;
    }
    return next(dirfd, path, flags, mode);
}
