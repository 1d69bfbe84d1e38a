#include "output/directories.h"

#include "output/path_judge.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Creates one directory unless the run already knows it. Returns mkdir's
// result, with an existing directory counted as success.
int make_one(DirectoryCache& cache, const char* path, std::string_view key)
{
    if (cache.known.find(key) != cache.known.end())
        return 0;
    if (::mkdir(path, 0777) != 0) {
        if (errno != EEXIST)
            return -1;
        struct stat info;
        if (::stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) {
            errno = EEXIST;
            return -1;
        }
    }
    cache.known.emplace(key);
    return 0;
}

}  // namespace

int make_directories(DirectoryCache& cache, std::string_view path)
{
    if (path.empty())
        return 0;
    if (path.size() >= path_capacity) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char buffer[path_capacity];
    std::memcpy(buffer, path.data(), path.size());
    buffer[path.size()] = '\0';
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (buffer[i] != '/')
            continue;
        buffer[i] = '\0';
        make_one(cache, buffer, path.substr(0, i));  // a failure here shows up below
        buffer[i] = '/';
    }
    return make_one(cache, buffer, path);
}
