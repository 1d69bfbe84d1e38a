#pragma once

#include "output/directories.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// A name inside a directory, as far as entries in flight may collide on it:
// the directory's identity and the name up to its extension, since an
// image's extension becomes ".bmp" only once a worker has looked at it.
// The name is held as a 64-bit hash of all three: two names of one hash
// count as the same name, so that the later one waits for the entries
// before it, which is only slower, and for different names as rare as two
// random 64-bit numbers meeting.
struct NameKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t hash = 0;
};

// The key of a name whose stem hashes to stem in the directory of that
// identity.
NameKey key_in(std::uint64_t device, std::uint64_t inode, std::uint64_t stem);

// The key of name in parent, or false where the directory folds case and
// the name might be spelled otherwise in ways that only the file system
// knows: letters beyond ASCII (each file system folds them by its own
// tables) and '~', which may be a short alias of another name (FAT, NTFS).
// In a directory that folds case, ASCII letters are compared in lower case.
// stem, when given, gets the hash of the name's stem alone.
bool name_key(const DirectoryHandle& parent, std::string_view name, NameKey& key, std::uint64_t* stem = nullptr);

// The keys of the worker jobs in the window, with how many jobs hold each:
// open addressing with linear probing in a table at least twice the size
// of the window, so nothing is allocated per entry. Hash 0 marks a free
// slot; a key's hash of 0 is stored as 1.
struct NameSlot {
    std::uint64_t hash = 0;
    std::uint32_t count = 0;
};

struct NameCounts {
    std::vector<NameSlot> slots;
    std::size_t mask = 0;
    std::size_t size = 0;   // keys held
};

// Makes names an empty table for at most most keys.
void init_name_counts(NameCounts& names, std::size_t most);

// Whether a job holding key is in flight.
bool name_in_flight(const NameCounts& names, const NameKey& key);

// Counts one more job holding key, and one fewer.
void add_name(NameCounts& names, const NameKey& key);
void remove_name(NameCounts& names, const NameKey& key);

// Forgets every key.
void clear_names(NameCounts& names);
