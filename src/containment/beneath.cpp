#include "containment/beneath.h"

#include "system/system.h"
#include "common/unique_fd.h"
#include "paths/path_judge.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A lookup that a concurrent rename disturbed answers EAGAIN; after this many
// tries in a row the walk, which cannot be disturbed that way, takes over.
constexpr int kernel_attempts = 64;

// The longest link target the walk follows.
constexpr std::size_t max_link_target = 4096;

// Follows path from root one component at a time. Each component is opened
// without following it and examined through its own descriptor, so a name swapped
// between looking and opening cannot lead anywhere else. A symbolic link's
// target takes its place in the path still to walk; ".." returns to the
// directory the walk came from, and is refused at the folder itself. With
// follow_links false, a link on the way gives ELOOP instead.
[[nodiscard]] int open_by_walk(int root, std::string_view path, bool follow_links = true)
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
        sys::NodeInfo info;
        UniqueFd next(sys::open_node(current, component.c_str(), info));
        if (next.fd < 0)
            return -1;
        if (info.kind == sys::NodeKind::directory) {
            stack.push_back(std::move(next));
            continue;
        }
        if (info.kind != sys::NodeKind::link) {
            errno = ENOTDIR;
            return -1;
        }
        if (!follow_links || ++links > max_links_followed) {
            errno = ELOOP;
            return -1;
        }
        char target[max_link_target];
        const std::int64_t length = sys::read_link(next.fd, target, sizeof target);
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
        return sys::reopen_directory(root);
    int fd = stack.back().fd;
    stack.back().fd = -1;
    return fd;
}

}  // namespace

int reach_directory_below(Beneath& beneath, int directory, std::string_view path)
{
    if (path.size() >= path_capacity) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (beneath.resolution == Resolution::walk)
        return open_by_walk(directory, path, false);
    char text[path_capacity] = ".";
    if (!path.empty()) {
        std::memcpy(text, path.data(), path.size());
        text[path.size()] = '\0';
    }
    for (int attempt = 0; attempt < kernel_attempts; ++attempt) {
        const int fd = sys::open_directory_below(directory, text);
        if (fd >= 0 || errno != EAGAIN)
            return fd;
    }
    errno = EAGAIN;   // disturbed every time: the folder's lookup decides
    return -1;
}

int reach_directory(Beneath& beneath, std::string_view path)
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
            int fd = sys::open_directory_beneath(beneath.root, lookup);
            if (fd >= 0 || errno != EAGAIN) {
                if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
                    // No such lookup here (an older kernel, or Windows), or a
                    // seccomp filter refuses it.
                    beneath.resolution = Resolution::walk;
                    break;
                }
                return fd;
            }
        }
    }
    return open_by_walk(beneath.root, path);
}
