#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

// Directories this run has created or found in place, so that a parent named
// by many entries is made only once.
struct DirectoryCache {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_set<std::string, Hash, std::equal_to<>> known;
};

// Creates every directory named by a prefix of path that ends before a '/',
// then path itself. Failures on the way are not errors in themselves: what
// counts is whether path is a directory afterwards. Returns 0 if it is, -1
// with errno set otherwise. path uses '/' as its only separator.
int make_directories(DirectoryCache& cache, std::string_view path);
