#include "output/directories.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/stat.h>

void init_directory_cache(DirectoryCache& cache, int root, Resolution resolution)
{
    cache.beneath = Beneath{root, resolution};
    cache.open.clear();
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // A quarter of the limit, leaving room for the walk's own descriptors
        // and everything else the process holds.
        const std::size_t quarter = static_cast<std::size_t>(limit.rlim_cur / 4);
        if (quarter < cache.max_open)
            cache.max_open = quarter > 0 ? quarter : 1;
    }
}

int directory_at(DirectoryCache& cache, std::string_view path)
{
    auto found = cache.open.find(path);
    if (found != cache.open.end())
        return found->second.fd;
    UniqueFd fd(open_directory_beneath(cache.beneath, path));
    if (fd.fd < 0)
        return -1;
    if (cache.open.size() >= cache.max_open)
        cache.open.clear();
    const int value = fd.fd;
    cache.open.emplace(std::string(path), std::move(fd));
    return value;
}

void forget_directories(DirectoryCache& cache)
{
    cache.open.clear();
}

int make_directories(DirectoryCache& cache, std::string_view path)
{
    // Walk the prefixes that end before a '/', then the whole path. parent
    // is the descriptor of the previous prefix, or -1 with parent_error
    // when it is not a directory we can enter.
    int parent = directory_at(cache, "");
    if (parent < 0)
        return -1;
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
            if (parent < 0) {
                made_error = parent_error;
            } else if (::mkdirat(parent, component.c_str(), 0777) != 0 && errno != EEXIST) {
                made_error = errno;
            }
        }
        // directory_at may drop other descriptors from the cache, parent among
        // them: parent is not used again after this point of the step.
        parent = directory_at(cache, prefix);
        if (parent < 0) {
            if (errno == EXDEV)
                return -1;
            parent_error = errno;
        }
    }
    if (parent >= 0)
        return 0;
    // The path is no directory: report why mkdir failed, or that something
    // else already has the name.
    errno = made_error != 0 ? made_error : EEXIST;
    return -1;
}
