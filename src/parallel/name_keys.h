#pragma once

#include "containment/directories.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// A name inside a directory, as far as entries in flight may collide on it.
// What name a file comes out under is known only once a worker has looked
// at its data (an image's extension becomes ".bmp"), so a name has two
// hashes: its stem's (the name up to its extension), shared by every name
// that may come out as that stem and ".bmp", and its whole name's. A key
// holds them with the directory's identity, which a directory that a
// worker makes gets only once it is adopted: keying its entries anew
// changes the identity alone. What is counted is a 64-bit hash of both:
// two names of one hash count as the same name, so that the later one
// waits for the entries before it, which is only slower, and for different
// names as rare as two random 64-bit numbers meeting.
struct NameHashes {
    std::uint64_t stem = 0;
    std::uint64_t whole = 0;
};

struct NameKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    NameHashes name;   // of the name alone
};

// The hashes counted for a key: its stem's and its whole name's, each
// mixed with the directory's identity.
[[nodiscard]] std::uint64_t stem_hash(const NameKey& key);
[[nodiscard]] std::uint64_t whole_hash(const NameKey& key);

// The key of name in parent, or false where the directory folds case and
// the name might be spelled otherwise in ways that only the file system
// knows: letters beyond ASCII (each file system folds them by its own
// tables) and '~', which may be a short alias of another name (FAT, NTFS).
// In a directory that folds case, ASCII letters are compared in lower case.
[[nodiscard]] bool name_key(const DirectoryHandle& parent, std::string_view name, NameKey& key);

// Whether name ends in ".bmp", in any case: whether an image's name may
// come out as it.
[[nodiscard]] bool ends_in_bmp(std::string_view name);

// A table of hashes with how many jobs hold each: open addressing with
// linear probing in a table at least twice the size of the window, so
// nothing is allocated per entry. A slot is one 64-bit word: the hash's low
// 48 bits, and above them how many jobs hold it (at most max_name_count,
// more than a window holds). 0 marks a free slot; a hash whose low 48 bits
// are 0 is stored as 1. Hashes that agree in their low 48 bits count as
// one, which only makes an entry wait.
struct NameSlot {
    std::uint64_t hash = 0;
};

constexpr unsigned name_hash_bits = 48;
constexpr std::uint64_t max_name_count = (std::uint64_t{1} << (64 - name_hash_bits)) - 1;

struct NameCounts {
    std::vector<NameSlot> slots;
    std::size_t mask = 0;
    std::size_t size = 0;   // hashes held
};

// Makes names an empty table for at most most hashes.
void init_name_counts(NameCounts& names, std::size_t most);

// Whether a job holding hash is counted.
[[nodiscard]] bool counted(const NameCounts& names, std::uint64_t hash);

// Counts one more job holding hash, and one fewer.
void count_name(NameCounts& names, std::uint64_t hash);
void uncount_name(NameCounts& names, std::uint64_t hash);

// The keys of the jobs in the window, stems and whole names.
struct NamesInFlight {
    NameCounts stems;
    NameCounts wholes;
};

void init_names(NamesInFlight& names, std::size_t most);
void add_name(NamesInFlight& names, const NameKey& key);
void remove_name(NamesInFlight& names, const NameKey& key);
void clear_names(NamesInFlight& names);

// Whether a job in flight may come out under the name that an entry named
// name, of key, comes out under. Any job of the same stem may, unless the
// entry comes out under its own name and that name does not end in ".bmp":
// then only a job of the same whole name can. as_named() tells whether the
// entry comes out under its own name (a directory; a file that is not an
// image), and is asked only where a job of the same stem is in flight.
template <typename AsNamed>
[[nodiscard]] bool name_in_flight(const NamesInFlight& names, const NameKey& key, std::string_view name, AsNamed&& as_named)
{
    if (!counted(names.stems, stem_hash(key)))
        return false;
    if (ends_in_bmp(name) || !as_named())
        return true;
    return counted(names.wholes, whole_hash(key));
}
