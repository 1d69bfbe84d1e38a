#pragma once

#include "common/unique_fd.h"
#include "output/beneath.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// Descriptors of the directories this run has looked up or made, keyed by
// their path as the entries name it, so that a parent named by many entries
// is resolved once. At most max_open descriptors are held at a time.
struct DirectoryCache {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    Beneath beneath;
    std::size_t max_open = 256;
    std::unordered_map<std::string, UniqueFd, Hash, std::equal_to<>> open;
};

// Sets up the cache for the folder open on root; max_open is kept well
// inside the process's limit on open descriptors.
void init_directory_cache(DirectoryCache& cache, int root, Resolution resolution);

// The descriptor of the directory at path (relative, '/' between
// components, empty for the folder itself), owned by the cache and valid
// until the next call that changes it. Returns -1 with errno set as
// open_directory_beneath does (EXDEV: the path leaves the folder through a
// link).
int directory_at(DirectoryCache& cache, std::string_view path);

// Forgets every descriptor: called when the run replaces a symbolic link,
// which may have been the way to a directory the cache holds.
void forget_directories(DirectoryCache& cache);

// Creates every directory named by a prefix of path that ends before a '/',
// then path itself, each inside the one before it. Failures on the way are
// not errors in themselves: what counts is whether path is a directory
// afterwards. Returns 0 if it is; -1 with errno set otherwise, EXDEV when a
// directory on the way is reached through a link that leaves the folder.
int make_directories(DirectoryCache& cache, std::string_view path);
