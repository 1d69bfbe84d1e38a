// Preloaded into the tool by the interruption tests: sends the tool a signal
// at a chosen point of its run, from inside the call that reaches that point,
// so that the point is hit the same way in every run, whatever the threads
// do. The rules come from the test's environment (the tool has no such
// setting):
//
//   TARVOK_SIGNAL_AT="RULE[,RULE...]"
//
//   read@OFFSET:SIGNAL     after the first read of a file (pread or
//                          copy_file_range) whose bytes include OFFSET, the
//                          signal goes to the thread that read
//   message:SIGNAL         after the first message printed on standard error
//   unlink:SIGNAL          before the first name is removed (unlinkat); with
//                          TARVOK_FAULT_COUNTS=FILE, the line "unlink:NAME 1"
//                          goes to FILE first
//   unreadable@OFFSET:0    every read whose bytes include OFFSET fails with
//                          EIO, as a bad sector of the disk would
//   ignore:SIGNAL          the tool starts with the signal ignored, as under
//                          nohup or in a script's background job
//   emptylink:ERRNO        every linkat with AT_EMPTY_PATH fails with ERRNO,
//                          as older kernels refuse it (ENOENT) to a process
//                          without privilege
//
// SIGNAL and ERRNO are numbers. Each signal rule fires once. The signal is
// sent to the calling thread with tgkill, so its handler has run when the
// call returns.
// Otherwise the tool is started with SIGINT, SIGTERM and SIGHUP at their
// default actions and unblocked, as from a terminal, whatever the test
// runner inherited.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

enum class When { read, message, unlink, unreadable, ignore, emptylink };

struct Rule {
    When when;
    std::uint64_t offset;
    int signal;
    std::atomic<bool> fired;
};

constexpr int max_rules = 8;
constinit Rule rules[max_rules] = {};
int rule_count = 0;

bool parse(const char* text)
{
    while (*text != '\0') {
        if (rule_count == max_rules)
            return false;
        Rule& rule = rules[rule_count];
        const struct {
            const char* word;
            When when;
            bool offset;
        } words[] = {{"read@", When::read, true},
                     {"unreadable@", When::unreadable, true},
                     {"message:", When::message, false},
                     {"ignore:", When::ignore, false},
                     {"unlink:", When::unlink, false},
                     {"emptylink:", When::emptylink, false}};
        bool known = false;
        for (const auto& word : words) {
            const std::size_t length = std::strlen(word.word);
            if (std::strncmp(text, word.word, length) != 0)
                continue;
            known = true;
            rule.when = word.when;
            text += length;
            char* end = nullptr;
            if (word.offset) {
                rule.offset = std::strtoull(text, &end, 10);
                if (*end != ':')
                    return false;
                text = end + 1;
            }
            rule.signal = static_cast<int>(std::strtol(text, &end, 10));
            if (*end != ',' && *end != '\0')
                return false;
            text = *end == ',' ? end + 1 : end;
            break;
        }
        if (!known)
            return false;
        ++rule_count;
    }
    return true;
}

__attribute__((constructor)) void start()
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
    const char* text = std::getenv("TARVOK_SIGNAL_AT");
    if (text != nullptr && !parse(text)) {
        std::fprintf(stderr, "signal_at: cannot read TARVOK_SIGNAL_AT=%s\n", text);
        std::_Exit(97);
    }
    for (int i = 0; i < rule_count; ++i)
        if (rules[i].when == When::ignore)
            std::signal(rules[i].signal, SIG_IGN);
}

void send(int signal)
{
    const int saved = errno;
    ::syscall(SYS_tgkill, ::getpid(), ::gettid(), signal);
    errno = saved;
}

// Fires the first rule of kind when that has not fired yet and, for reads,
// covers [offset, offset + length).
void fire(When when, std::uint64_t offset = 0, std::uint64_t length = 0)
{
    for (int i = 0; i < rule_count; ++i) {
        Rule& rule = rules[i];
        if (rule.when != when)
            continue;
        if (when == When::read && !(rule.offset >= offset && rule.offset - offset < length))
            continue;
        if (!rule.fired.exchange(true))
            send(rule.signal);
    }
}

bool unreadable(std::uint64_t offset, std::uint64_t length)
{
    for (int i = 0; i < rule_count; ++i)
        if (rules[i].when == When::unreadable && rules[i].offset >= offset && rules[i].offset - offset < length)
            return true;
    return false;
}

// The errno of the emptylink rule, or 0.
int empty_link_refusal()
{
    for (int i = 0; i < rule_count; ++i)
        if (rules[i].when == When::emptylink)
            return rules[i].signal;
    return 0;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

ssize_t read_at(const char* name, int fd, void* buffer, std::size_t count, off_t offset)
{
    using Pread = ssize_t (*)(int, void*, std::size_t, off_t);
    static const Pread real = next<Pread>(name);
    const std::uint64_t at = static_cast<std::uint64_t>(offset);
    if (unreadable(at, count)) {
        errno = EIO;
        return -1;
    }
    const ssize_t got = real(fd, buffer, count, offset);
    if (got > 0)
        fire(When::read, at, static_cast<std::uint64_t>(got));
    return got;
}

}  // namespace

extern "C" {

ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset)
{
    return read_at("pread", fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, std::size_t count, off_t offset)
{
    return read_at("pread64", fd, buffer, count, offset);
}

ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t length,
                        unsigned int flags)
{
    using Copy = ssize_t (*)(int, off_t*, int, off_t*, std::size_t, unsigned int);
    static const Copy real = next<Copy>("copy_file_range");
    const std::uint64_t at = in_offset != nullptr ? static_cast<std::uint64_t>(*in_offset) : 0;
    if (in_offset != nullptr && unreadable(at, length)) {
        errno = EIO;
        return -1;
    }
    const ssize_t copied = real(in, in_offset, out, out_offset, length, flags);
    if (copied > 0 && in_offset != nullptr)
        fire(When::read, at, static_cast<std::uint64_t>(copied));
    return copied;
}

int unlinkat(int directory, const char* name, int flags)
{
    using Unlinkat = int (*)(int, const char*, int);
    static const Unlinkat real = next<Unlinkat>("unlinkat");
    static std::atomic<bool> noted{false};
    const char* counts = std::getenv("TARVOK_FAULT_COUNTS");
    if (counts != nullptr && !noted.exchange(true)) {
        char line[512];
        const int length = std::snprintf(line, sizeof line, "unlink:%s 1\n", name);
        const int fd = ::open(counts, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0 && length > 0)
            (void)!::write(fd, line, static_cast<std::size_t>(length));
        if (fd >= 0)
            ::close(fd);
    }
    fire(When::unlink);
    return real(directory, name, flags);
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags)
{
    using Linkat = int (*)(int, const char*, int, const char*, int);
    static const Linkat real = next<Linkat>("linkat");
    const int refusal = empty_link_refusal();
    if ((flags & AT_EMPTY_PATH) != 0 && refusal != 0) {
        errno = refusal;
        return -1;
    }
    return real(from_directory, from, to_directory, to, flags);
}

int vfprintf(FILE* stream, const char* format, va_list arguments)
{
    using Vfprintf = int (*)(FILE*, const char*, va_list);
    static const Vfprintf real = next<Vfprintf>("vfprintf");
    const int written = real(stream, format, arguments);
    if (stream == stderr)
        fire(When::message);
    return written;
}

// Messages that are formatted first and then written whole.
std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream)
{
    using Fwrite = std::size_t (*)(const void*, std::size_t, std::size_t, FILE*);
    static const Fwrite real = next<Fwrite>("fwrite");
    const std::size_t written = real(data, size, count, stream);
    if (stream == stderr)
        fire(When::message);
    return written;
}

int fprintf(FILE* stream, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int written = vfprintf(stream, format, arguments);
    va_end(arguments);
    return written;
}

int __fprintf_chk(FILE* stream, int, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int written = vfprintf(stream, format, arguments);
    va_end(arguments);
    return written;
}

}  // extern "C"
