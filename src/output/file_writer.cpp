#include "output/file_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int create_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Another process may put something new in the name's place after each
// removal; after this many rounds the last error stands.
constexpr int replace_attempts = 8;

bool written_in_place(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// Opens an existing regular file with one link for writing over it. The
// name may have changed since it was looked at, so the open neither follows
// a link nor waits for a pipe's reader, and what it opened is checked again.
// Returns 1 when the file is open, 0 when the name must be replaced after
// all, -1 with errno set on failure.
int open_in_place(int parent, const char* name, OutputFile& file)
{
    UniqueFd fd(::openat(parent, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0)
        return errno == ELOOP || errno == ENXIO ? 0 : -1;
    struct stat info;
    if (::fstat(fd.fd, &info) != 0)
        return -1;
    if (!written_in_place(info))
        return 0;
    // O_NONBLOCK stays set: it changes nothing for a regular file.
    file.old_size = static_cast<std::uint64_t>(info.st_size);
    file.fd = std::move(fd);
    return 1;
}

}  // namespace

int create_new_file(int parent, const char* name)
{
    return ::openat(parent, name, create_flags, 0666);
}

int open_output_file(int parent, const char* name, OutputFile& file)
{
    file.old_size = 0;
    file.replaced_link = false;
    for (int attempt = 0; attempt < replace_attempts; ++attempt) {
        int fd = ::openat(parent, name, create_flags, 0666);
        if (fd >= 0) {
            file.fd = UniqueFd(fd);
            return 0;
        }
        if (errno != EEXIST)
            return -1;
        struct stat info;
        if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;   // gone again: create it
            return -1;
        }
        if (S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (written_in_place(info)) {
            int opened = open_in_place(parent, name, file);
            if (opened != 0)
                return opened > 0 ? 0 : -1;
        }
        if (S_ISLNK(info.st_mode))
            file.replaced_link = true;
        if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

int finish_output_file(OutputFile& file, std::uint64_t length)
{
    if (file.old_size > length && ::ftruncate(file.fd.fd, static_cast<off_t>(length)) != 0)
        return -1;
    return file.fd.release_and_close();
}

void discard_output_file(int parent, const char* name)
{
    ::unlinkat(parent, name, 0);
}
