#include "output/directories.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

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

// Whether names in the directory open on fd may differ only in case and
// still name one file: the whole file system, or the directory's own
// casefold flag (ext4, f2fs, tmpfs).
bool folds_case(int fd)
{
    struct statfs info;
    if (::fstatfs(fd, &info) == 0 && file_system_folds_case(static_cast<long>(info.f_type)))
        return true;
    // The flag can only be read through a descriptor opened for reading.
    UniqueFd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.fd < 0)
        return false;
    int flags = 0;
    return ::ioctl(readable.fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
}

}  // namespace

void init_directory_cache(DirectoryCache& cache, int root, Resolution resolution)
{
    cache.beneath = Beneath{root, resolution};
    cache.open.clear();
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // A quarter of the limit, leaving room for the walk's own descriptors,
        // the files being written and everything else the process holds.
        const std::size_t quarter = static_cast<std::size_t>(limit.rlim_cur / 4);
        if (quarter < cache.max_open)
            cache.max_open = quarter > 0 ? quarter : 1;
    }
}

const DirectoryHandle* directory_handle(DirectoryCache& cache, std::string_view path)
{
    auto found = cache.open.find(path);
    if (found != cache.open.end())
        return &found->second;
    auto fd = std::make_shared<UniqueFd>(open_directory_beneath(cache.beneath, path));
    if (fd->fd < 0)
        return nullptr;
    DirectoryHandle handle{fd, 0, 0, false};
    if (cache.identify) {
        struct stat info;
        if (::fstat(fd->fd, &info) != 0)
            return nullptr;
        handle.device = info.st_dev;
        handle.inode = info.st_ino;
        handle.folds_case = folds_case(fd->fd);
    }
    if (cache.open.size() >= cache.max_open)
        cache.open.clear();
    return &cache.open.emplace(std::string(path), std::move(handle)).first->second;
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
        if (cache.open.find(prefix) == cache.open.end()) {
            made_error = 0;
            if (!have_parent) {
                made_error = parent_error;
            } else if (watch != nullptr && watch->may_create && !watch->may_create(parent, component)) {
                return directories_stopped;
            } else if (::mkdirat(parent.fd->fd, component.c_str(), 0777) == 0) {
                if (watch != nullptr && watch->created != nullptr)
                    watch->created->push_back(CreatedDirectory{parent.fd, component});
            } else if (errno != EEXIST) {
                made_error = errno;
            }
        }
        const DirectoryHandle* next = directory_handle(cache, prefix);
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
