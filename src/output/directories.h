#pragma once

#include "common/unique_fd.h"
#include "output/beneath.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// A directory the run has looked up or made, held open. Others may keep the
// descriptor alive after the cache has let go of it.
struct DirectoryHandle {
    std::shared_ptr<UniqueFd> fd;
    // Filled in only for a cache that identifies its directories.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool folds_case = false;   // names differing only in case may name one file here
};

// Descriptors of the directories this run has looked up or made, keyed by
// their path as the entries name it, so that a parent named by many entries
// is resolved once. At most max_open descriptors are held at a time.
struct DirectoryCache {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    Beneath beneath;
    bool identify = false;   // fill in each handle's identity and folds_case (threads need them)
    std::size_t max_open = 256;
    std::unordered_map<std::string, DirectoryHandle, Hash, std::equal_to<>> open;
    unsigned long forgotten = 0;   // how often forget_directories ran
};

// Sets up the cache for the folder open on root; max_open is kept well
// inside the process's limit on open descriptors.
void init_directory_cache(DirectoryCache& cache, int root, Resolution resolution);

// The directory at path (relative, '/' between components, empty for the
// folder itself), valid until the next call that changes the cache unless
// its descriptor is shared on. Returns nullptr with errno set as
// open_directory_beneath does (EXDEV: the path leaves the folder through a
// link).
const DirectoryHandle* directory_handle(DirectoryCache& cache, std::string_view path);

// The same, only the descriptor, or -1 with errno set.
int directory_at(DirectoryCache& cache, std::string_view path);

// Forgets every descriptor: called when the run replaces a symbolic link,
// which may have been the way to a directory the cache holds, or removes
// directories.
void forget_directories(DirectoryCache& cache);

// A directory that make_directories created (it did not exist before).
struct CreatedDirectory {
    std::shared_ptr<UniqueFd> parent;
    std::string name;
};

// Lets the caller of make_directories see each directory before it is
// created: may_create answers false to stop before creating it. Directories
// created are added to created when it is given.
struct DirectoryWatch {
    std::function<bool(const DirectoryHandle& parent, std::string_view name)> may_create;
    std::vector<CreatedDirectory>* created = nullptr;
};

constexpr int directories_stopped = 1;   // make_directories: the watch said no

// Creates every directory named by a prefix of path that ends before a '/',
// then path itself, each inside the one before it. Failures on the way are
// not errors in themselves: what counts is whether path is a directory
// afterwards. Returns 0 if it is; -1 with errno set otherwise, EXDEV when a
// directory on the way is reached through a link that leaves the folder;
// directories_stopped when watch refused a directory.
int make_directories(DirectoryCache& cache, std::string_view path, const DirectoryWatch* watch = nullptr);
