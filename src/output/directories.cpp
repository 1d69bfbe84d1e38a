#include "output/directories.h"

#include "system/system.h"

#include <cerrno>

void init_directory_cache(DirectoryCache& cache, int root, Resolution resolution)
{
    cache.beneath = Beneath{root, resolution};
    cache.open.clear();
    // A quarter of the limit, leaving room for the walk's own descriptors,
    // the files being written and everything else the process holds.
    const std::uint64_t quarter = sys::handle_limit() / 4;
    if (quarter < cache.max_open)
        cache.max_open = quarter > 0 ? static_cast<std::size_t>(quarter) : 1;
}

namespace {

// Holds the directory open as fd (taken over) under path.
const DirectoryHandle* remember(DirectoryCache& cache, std::string_view path, int opened)
{
    auto fd = std::make_shared<UniqueFd>(opened);
    if (fd->fd < 0)
        return nullptr;
    DirectoryHandle handle{fd, 0, 0, false};
    if (cache.identify) {
        sys::NodeInfo info;
        if (sys::inspect(fd->fd, info) != 0)
            return nullptr;
        handle.device = info.device;
        handle.inode = info.inode;
        handle.folds_case = sys::folds_case(fd->fd);
    }
    if (cache.open.size() >= cache.max_open)
        cache.open.clear();
    return &cache.open.emplace(std::string(path), std::move(handle)).first->second;
}

}  // namespace

const DirectoryHandle* directory_handle(DirectoryCache& cache, std::string_view path)
{
    auto found = cache.open.find(path);
    if (found != cache.open.end())
        return &found->second;
    return remember(cache, path, open_directory_beneath(cache.beneath, path));
}

int directory_at(DirectoryCache& cache, std::string_view path)
{
    const DirectoryHandle* handle = directory_handle(cache, path);
    return handle != nullptr ? handle->fd->fd : -1;
}

void forget_directories(DirectoryCache& cache)
{
    cache.open.clear();
    ++cache.forgotten;
}

int make_directories(DirectoryCache& cache, std::string_view path, const DirectoryWatch* watch)
{
    // Walk the prefixes that end before a '/', then the whole path. parent
    // is the previous prefix's directory, or nullptr with parent_error when
    // it is not a directory we can enter. It is shared, so a cache that
    // lets go of it on the way cannot close it under us.
    const DirectoryHandle* root = directory_handle(cache, "");
    if (root == nullptr)
        return -1;
    DirectoryHandle parent = *root;
    bool have_parent = true;
    int parent_error = 0;
    int made_error = 0;     // errno of the last mkdir that failed otherwise than EEXIST
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view prefix = path.substr(0, end);
        const std::string component(path.substr(start, end - start));
        start = end + 1;
        if (component.empty())
            continue;
        const DirectoryHandle* next = nullptr;
        bool opened = false;   // next is the directory made or found in parent
        if (cache.open.find(prefix) == cache.open.end()) {
            made_error = 0;
            if (!have_parent) {
                made_error = parent_error;
            } else if (watch != nullptr && watch->may_create && !watch->may_create(parent, component)) {
                return directories_stopped;
            } else if (cache.beneath.resolution == Resolution::walk) {
                // A walk from the folder would end by opening the name in
                // parent without following it: made and opened there in
                // one step, each level of a deep path costs one call
                // instead of a walk from the folder. A link or a file in
                // the way is looked up from the folder as usual.
                bool created = false;
                const int fd = sys::make_open_directory(parent.fd->fd, component.c_str(), created);
                opened = fd >= 0;
                if (opened) {
                    next = remember(cache, prefix, fd);
                } else if (errno != EEXIST) {
                    made_error = errno;
                }
                if (created && watch != nullptr && watch->created != nullptr)
                    watch->created->push_back(CreatedDirectory{parent.fd, component});
            } else if (sys::make_directory(parent.fd->fd, component.c_str()) == 0) {
                if (watch != nullptr && watch->created != nullptr)
                    watch->created->push_back(CreatedDirectory{parent.fd, component});
            } else if (errno != EEXIST) {
                made_error = errno;
            }
        }
        if (!opened)
            next = directory_handle(cache, prefix);
        have_parent = next != nullptr;
        if (have_parent) {
            parent = *next;
        } else {
            if (errno == EXDEV)
                return -1;
            parent_error = errno;
        }
    }
    if (have_parent)
        return 0;
    // The path is no directory: report why mkdir failed, or that something
    // else already has the name.
    errno = made_error != 0 ? made_error : EEXIST;
    return -1;
}
