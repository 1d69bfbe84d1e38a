#include "system/system.h"

#include "system/system_common.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace sys {

namespace {

constexpr int directory_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

void fill_info(const struct stat& status, NodeInfo& info)
{
    info.kind = S_ISDIR(status.st_mode)   ? NodeKind::directory
                : S_ISREG(status.st_mode) ? NodeKind::regular
                : S_ISLNK(status.st_mode) ? NodeKind::link
                                          : NodeKind::other;
    info.size = static_cast<std::uint64_t>(status.st_size);
    info.links = static_cast<std::uint64_t>(status.st_nlink);
    info.device = static_cast<std::uint64_t>(status.st_dev);
    info.inode = static_cast<std::uint64_t>(status.st_ino);
    info.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    info.owner = static_cast<std::uint32_t>(status.st_uid);
    info.group = static_cast<std::uint32_t>(status.st_gid);
}

// The kernel tells the holder of a lease that another process wants the
// file with SIGIO, whose default action ends the process. A lease is held
// only for one write from memory, and the file is closed right after it,
// which releases the lease: the notice needs no answer beyond that.
void lease_broken(int) {}

void handle_lease_breaks()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true, std::memory_order_acq_rel))
        return;
    struct sigaction action {};
    action.sa_handler = lease_broken;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGIO, &action, nullptr);
}

// File systems whose names are compared without regard to case, as a whole
// or where they cannot tell (FUSE may serve anything).
bool file_system_folds_case(long type)
{
    switch (static_cast<unsigned long>(type)) {
    case 0x4d44:        // FAT and vfat
    case 0x2011bab0:    // exfat
    case 0x7366746e:    // ntfs3
    case 0x5346544e:    // ntfs
    case 0xff534d42:    // cifs
    case 0xfe534d42:    // smb2
    case 0x517b:        // smbfs
    case 0x4244:        // hfs
    case 0x482b:        // hfs+
    case 0x65735546:    // FUSE
    case 0x9660:        // iso9660 (Joliet names)
    case 0x15013346:    // udf
        return true;
    default:
        return false;
    }
}

// Writes pieces at the current position (offset < 0) or from offset on.
[[nodiscard]] std::int64_t gathered_write(int handle, const Piece* pieces, std::size_t count, off_t offset)
{
    iovec vec[max_pieces];
    if (count > max_pieces) {
        errno = EINVAL;
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        vec[i].iov_base = const_cast<std::uint8_t*>(pieces[i].data);
        vec[i].iov_len = pieces[i].length;
    }
    return offset < 0 ? ::writev(handle, vec, static_cast<int>(count))
                      : ::pwritev(handle, vec, static_cast<int>(count), offset);
}

}  // namespace

unsigned usable_cpus()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::uint64_t handle_limit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

int raise_handle_limit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur == limit.rlim_max)
        return 0;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::uint64_t open_handles()
{
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr)
        return 16;   // no /proc: a guess at what a process usually holds
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(listing))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(listing);
    return count > 0 ? count - 1 : 0;   // the listing's own descriptor is in it
}

int reserve_handles(int handle, std::uint64_t count)
{
    if (count <= 1)
        return 0;
    if (count > static_cast<std::uint64_t>(INT_MAX)) {
        errno = EINVAL;
        return -1;
    }
    const int copy = ::fcntl(handle, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
    if (copy < 0)
        return -1;
    ::close(copy);
    return 0;
}

namespace {

void* thread_entry(void* start)
{
    run_thread_start(start);
    return nullptr;
}

}  // namespace

int launch_thread(Thread& thread, void* start)
{
    static_assert(sizeof(pthread_t) <= sizeof(thread.id));
    pthread_t id;
    if (const int error = ::pthread_create(&id, nullptr, thread_entry, start); error != 0) {
        errno = error;
        return -1;
    }
    thread.id = static_cast<std::uintptr_t>(id);
    return 0;
}

void join_thread(Thread& thread)
{
    ::pthread_join(static_cast<pthread_t>(thread.id), nullptr);
}

int close(int handle)
{
    return ::close(handle);
}

int open_archive(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A directory opens for reading on Linux, but it is no archive.
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

bool is_stream(int handle)
{
    struct stat status;
    return ::fstat(handle, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

std::int64_t read_next(int handle, void* buffer, std::size_t length)
{
    return ::read(handle, buffer, length);
}

int create_temporary_file()
{
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || *folder == '\0')
        folder = "/tmp";
    const int fd = ::open(folder, O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // File systems without unnamed files (and kernels before 3.11) get a
    // named one whose name goes at once; any other failure is the answer.
    const int error = errno;
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL && error != ENOENT)
        return -1;
    std::string pattern = std::string(folder) + "/tarvok-XXXXXX";
    const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (named < 0)
        return -1;
    if (::unlink(pattern.c_str()) != 0) {
        close_keeping_errno(named);
        return -1;
    }
    return named;
}

int free_space(int handle, std::uint64_t& bytes)
{
    struct statvfs info;
    if (::fstatvfs(handle, &info) != 0)
        return -1;
    const std::uint64_t blocks = info.f_bavail;
    const std::uint64_t block = info.f_frsize;
    bytes = block != 0 && blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block;
    return 0;
}

int reopen_for_reading(int handle)
{
    // The descriptor's entry in /proc names the open file itself, whatever
    // has become of the path it was opened by.
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", handle);
    const int copy = ::open(path, O_RDONLY | O_CLOEXEC);
    if (copy < 0)
        return -1;
    struct stat first;
    struct stat second;
    if (::fstat(handle, &first) != 0 || ::fstat(copy, &second) != 0) {
        close_keeping_errno(copy);
        return -1;
    }
    if (first.st_dev != second.st_dev || first.st_ino != second.st_ino) {
        ::close(copy);
        errno = ESTALE;   // the name in /proc led to another file
        return -1;
    }
    return copy;
}

std::int64_t read_at(int handle, void* buffer, std::size_t length, std::uint64_t offset)
{
    return ::pread(handle, buffer, length, static_cast<off_t>(offset));
}

std::int64_t write_pieces(int handle, const Piece* pieces, std::size_t count)
{
    return gathered_write(handle, pieces, count, -1);
}

std::int64_t write_pieces_at(int handle, const Piece* pieces, std::size_t count, std::uint64_t offset)
{
    return gathered_write(handle, pieces, count, static_cast<off_t>(offset));
}

std::int64_t copy_range(int in, std::uint64_t in_offset, int out, std::size_t length)
{
    off_t position = static_cast<off_t>(in_offset);
    return ::copy_file_range(in, &position, out, nullptr, length, 0);
}

void hint_sequential(int handle)
{
    ::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void hint_will_read(int handle, std::uint64_t offset, std::uint64_t length)
{
    if (length > 0)
        ::posix_fadvise(handle, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

int page_is_cached(int handle, std::uint64_t offset)
{
    constexpr std::uint64_t page_size = 4096;
    const off_t page = static_cast<off_t>(offset / page_size * page_size);
    void* map = ::mmap(nullptr, page_size, PROT_READ, MAP_SHARED, handle, page);
    if (map == MAP_FAILED)
        return -1;
    unsigned char resident = 0;
    const int status = ::mincore(map, page_size, &resident);
    ::munmap(map, page_size);
    if (status != 0)
        return -1;
    return (resident & 1) != 0 ? 1 : 0;
}

int truncate(int handle, std::uint64_t length)
{
    return ::ftruncate(handle, static_cast<off_t>(length));
}

int inspect(int handle, NodeInfo& info)
{
    struct stat status;
    if (::fstat(handle, &status) != 0)
        return -1;
    fill_info(status, info);
    return 0;
}

int open_current_directory()
{
    return ::open(".", directory_flags);
}

int reopen_directory(int directory)
{
    return ::openat(directory, ".", directory_flags);
}

int open_directory_beneath(int root, const char* path)
{
    open_how how{};
    how.flags = directory_flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, path, &how, sizeof how));
}

int open_directory_below(int directory, const char* path)
{
    open_how how{};
    how.flags = directory_flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, directory, path, &how, sizeof how));
}

int open_node(int directory, const char* name, NodeInfo& info)
{
    const int fd = ::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (inspect(fd, info) != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

int inspect_name(int directory, const char* name, NodeInfo& info)
{
    struct stat status;
    if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    fill_info(status, info);
    return 0;
}

std::int64_t read_link(int handle, char* target, std::size_t size)
{
    return ::readlinkat(handle, "", target, size);
}

int make_directory(int directory, const char* name)
{
    return ::mkdirat(directory, name, 0777);
}

int make_open_directory(int directory, const char* name, bool& created, NodeInfo* identity)
{
    created = ::mkdirat(directory, name, 0777) == 0;
    const int error = created ? 0 : errno;
    if (error != 0 && error != EEXIST)
        return -1;
    NodeInfo info;
    const int fd = open_node(directory, name, info);
    if (fd >= 0 && identity != nullptr)
        *identity = info;
    if (fd < 0 || info.kind == NodeKind::directory)
        return fd;
    ::close(fd);
    errno = EEXIST;
    return -1;
}

int remove_directory(int directory, const char* name)
{
    return ::unlinkat(directory, name, AT_REMOVEDIR);
}

int remove_file(int directory, const char* name)
{
    return ::unlinkat(directory, name, 0);
}

int create_file(int directory, const char* name)
{
    return ::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int open_for_overwrite(int directory, const char* name)
{
    // O_NONBLOCK stays set: for a regular file it only makes an open that
    // would wait for another's lease fail instead.
    const int fd = ::openat(directory, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // Another holds a lease on it, or runs it as a program.
        if (error == EWOULDBLOCK || error == ETXTBSY)
            errno = EBUSY;
    }
    return fd;
}

int open_exclusive_for_overwrite(int directory, const char* name)
{
    handle_lease_breaks();
    const int fd = open_for_overwrite(directory, name);
    if (fd < 0)
        return -1;
    // Granted only while no other descriptor or mapping has the file open;
    // from then on an open by anyone else waits until this one is closed.
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        ::close(fd);
        errno = EBUSY;
        return -1;
    }
    return fd;
}

int create_anonymous_file(int directory)
{
    const int fd = ::openat(directory, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        if (error == EISDIR || error == EINVAL || error == ENOENT)
            errno = EOPNOTSUPP;   // what kernels and file systems without such files say
    }
    return fd;
}

int link_anonymous_file(int handle, int directory, const char* name)
{
    // AT_EMPTY_PATH links the descriptor itself, sparing the walk through
    // /proc. Kernels allow it to a privileged process, and newer ones to
    // the process that opened the file; where it is refused (ENOENT), the
    // link goes through /proc, which needs no privilege.
    if (::linkat(handle, "", directory, name, AT_EMPTY_PATH) == 0)
        return 0;
    const int error = errno;
    if (error != ENOENT && error != EPERM)
        return -1;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", handle);
    return ::linkat(AT_FDCWD, path, directory, name, AT_SYMLINK_FOLLOW);
}

int rename_over(int directory, const char* from, const char* to)
{
    return ::renameat(directory, from, directory, to);
}

int carry_attributes(int handle, const NodeInfo& info)
{
    // Changing the owner clears set-user-ID bits, so the mode comes after.
    if (::fchown(handle, info.owner, info.group) != 0) {
        const int error = errno;
        if (error != EPERM)
            return -1;
    }
    return ::fchmod(handle, info.mode);
}

unsigned long process_id()
{
    return static_cast<unsigned long>(::getpid());
}

FileSystemKind file_system_kind(int directory)
{
    struct statfs info;
    if (::fstatfs(directory, &info) != 0)
        return FileSystemKind::other;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xef53:        // ext2, ext3 and ext4 share the magic
        return FileSystemKind::ext4;
    case 0x58465342:    // "XFSB"
        return FileSystemKind::xfs;
    case 0x9123683e:
        return FileSystemKind::btrfs;
    case 0x01021994:
        return FileSystemKind::tmpfs;
    default:
        return FileSystemKind::other;
    }
}

bool folds_case(int directory)
{
    struct statfs info;
    if (::fstatfs(directory, &info) == 0 && file_system_folds_case(static_cast<long>(info.f_type)))
        return true;
    // The directory's own casefold flag (ext4, f2fs, tmpfs) can only be read
    // through a descriptor opened for reading.
    const int readable = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0)
        return false;
    int flags = 0;
    const bool folded = ::ioctl(readable, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
    ::close(readable);
    return folded;
}

const char* error_text(int error)
{
    return std::strerror(error);
}

std::vector<std::string> arguments(int argc, char** argv)
{
    return argv_words(argc, argv);
}

void write_error(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool windows_names()
{
    return false;
}

namespace {

constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t watched_count = sizeof watched_signals / sizeof watched_signals[0];

struct sigaction previous[watched_count];
struct sigaction previous_pipe;
bool installed[watched_count] = {};

void restore_default_and_raise(int signal)
{
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signal, &plain, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
}

// Only records the first signal; the run notices it between pieces of its
// work. A second one ends the process at once: with the default action
// back, the signal raised again here is delivered as the handler returns.
void on_signal(int signal)
{
    const int saved = errno;
    if (!record_interruption(signal))
        restore_default_and_raise(signal);
    errno = saved;
}

}  // namespace

bool install_interruption_handlers()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous_pipe);
    struct sigaction handle {};
    handle.sa_handler = on_signal;
    handle.sa_flags = SA_RESTART;
    sigemptyset(&handle.sa_mask);
    for (int signal : watched_signals)
        sigaddset(&handle.sa_mask, signal);
    for (std::size_t i = 0; i < watched_count; ++i) {
        installed[i] = false;
        if (::sigaction(watched_signals[i], nullptr, &previous[i]) != 0 || previous[i].sa_handler == SIG_IGN)
            continue;
        installed[i] = ::sigaction(watched_signals[i], &handle, nullptr) == 0;
    }
    // Installed as far as it could be; what was installed is put back.
    return true;
}

void remove_interruption_handlers()
{
    for (std::size_t i = 0; i < watched_count; ++i) {
        if (installed[i])
            ::sigaction(watched_signals[i], &previous[i], nullptr);
        installed[i] = false;
    }
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);
}

void end_by_interruption(int signal)
{
    restore_default_and_raise(signal);
    // Blocked or ignored on the way somehow: the status the shell would show.
    ::_exit(128 + signal);
}

}  // namespace sys
