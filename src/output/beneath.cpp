#include "output/beneath.h"

#include "common/unique_fd.h"
#include "output/path_judge.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int directory_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// A lookup that a concurrent rename disturbed answers EAGAIN; after this many
// tries in a row the walk, which cannot be disturbed that way, takes over.
constexpr int kernel_attempts = 64;

int open_with_kernel(int root, const char* path)
{
    open_how how{};
    how.flags = directory_flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, path, &how, sizeof how));
}

// Follows path from root one component at a time. Each component is opened
// with O_NOFOLLOW and examined through its own descriptor, so a name swapped
// between looking and opening cannot lead anywhere else. A symbolic link's
// target takes its place in the path still to walk; ".." returns to the
// directory the walk came from, and is refused at the folder itself.
int open_by_walk(int root, std::string_view path)
{
    std::string pending(path);
    std::size_t position = 0;
    std::vector<UniqueFd> stack;   // the directories entered, innermost last
    int links = 0;
    std::string component;
    while (position < pending.size()) {
        std::size_t end = pending.find('/', position);
        if (end == std::string::npos)
            end = pending.size();
        component.assign(pending, position, end - position);
        position = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (stack.empty()) {
                errno = EXDEV;
                return -1;
            }
            stack.pop_back();
            continue;
        }
        const int current = stack.empty() ? root : stack.back().fd;
        UniqueFd next(::openat(current, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0)
            return -1;
        struct stat info;
        if (::fstat(next.fd, &info) != 0)
            return -1;
        if (S_ISDIR(info.st_mode)) {
            stack.push_back(std::move(next));
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        if (++links > max_links_followed) {
            errno = ELOOP;
            return -1;
        }
        char target[PATH_MAX];
        ssize_t length = ::readlinkat(next.fd, "", target, sizeof target);
        if (length < 0)
            return -1;
        if (length == 0) {
            errno = ENOENT;
            return -1;
        }
        if (target[0] == '/') {
            errno = EXDEV;
            return -1;
        }
        std::string rest = position < pending.size() ? pending.substr(position) : std::string();
        pending.assign(target, static_cast<std::size_t>(length));
        pending += '/';
        pending += rest;
        position = 0;
    }
    if (stack.empty())
        return ::openat(root, ".", directory_flags);
    int fd = stack.back().fd;
    stack.back().fd = -1;
    return fd;
}

}  // namespace

int open_directory_beneath(Beneath& beneath, std::string_view path)
{
    if (path.size() >= path_capacity) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (beneath.resolution == Resolution::kernel) {
        char text[path_capacity] = ".";
        if (!path.empty()) {   // an empty view may carry no pointer at all
            std::memcpy(text, path.data(), path.size());
            text[path.size()] = '\0';
        }
        const char* lookup = text;
        for (int attempt = 0; attempt < kernel_attempts; ++attempt) {
            int fd = open_with_kernel(beneath.root, lookup);
            if (fd >= 0 || errno != EAGAIN) {
                if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
                    // No openat2 here (older kernel), or a seccomp filter refuses it.
                    beneath.resolution = Resolution::walk;
                    break;
                }
                return fd;
            }
        }
    }
    return open_by_walk(beneath.root, path);
}
