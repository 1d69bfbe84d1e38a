/*
 * Turns a file name and its directory into two 64-bit hashes and counts how many jobs in flight
 * hold each. name_key hashes the name's bytes alone, and the directory's identity is mixed in when
 * a key is counted or looked up. init_names must size both tables before add_name or remove_name
 * probes them, and a key must be removed with the identity it was added under, or its counts stay.
 */
#include "parallel/name_keys.h"

#include "base/linear_probe.h"
#include "paths/extension.h"

#include <algorithm>

namespace {

std::uint64_t mix(std::uint64_t value)
{
    // The finaliser of splitmix64: every bit of the input moves every bit
    // of the output.
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ull;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

constexpr std::uint64_t hash_part = (std::uint64_t{1} << name_hash_bits) - 1;
constexpr std::uint64_t one_job = std::uint64_t{1} << name_hash_bits;

std::uint64_t stored_hash(std::uint64_t hash)
{
    hash &= hash_part;
    return hash == 0 ? 1 : hash;
}

// The slot holding hash (as stored_hash gives it), or the free slot where
// it would go.
std::size_t name_slot(const NameCounts& names, std::uint64_t hash)
{
    std::size_t slot = hash & names.mask;
    // Ends only at a match or a free slot, so the table must never fill up.
    while (names.slots[slot].hash != 0 && (names.slots[slot].hash & hash_part) != hash)
        slot = (slot + 1) & names.mask;
    return slot;
}

// A name's hash mixed with the identity of its directory.
std::uint64_t in_directory(const NameKey& key, std::uint64_t name)
{
    // Mixing between the steps makes the order matter: a plain XOR would give the same result with
    // name and inode swapped.
    return mix(mix(name ^ mix(key.inode)) ^ key.device);
}

}  // namespace

std::uint64_t stem_hash(const NameKey& key)
{
    return in_directory(key, key.name.stem);
}

std::uint64_t whole_hash(const NameKey& key)
{
    return in_directory(key, key.name.whole);
}

bool name_key(const DirectoryHandle& parent, std::string_view name, NameKey& key)
{
    // FNV-1a over the name's bytes; the stem's hash is where it has been
    // taken up to the extension.
    const std::size_t extension = extension_position(name);
    NameHashes hashed;
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Tested before the byte is hashed, so with an extension at index 1 the stem covers byte 0
        // alone.
        if (i == extension)
            hashed.stem = hash;
        char c = name[i];
        if (parent.folds_case) {
            const unsigned char byte = static_cast<unsigned char>(c);
            if (byte >= 0x80 || c == '~')
                return false;
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        // Without the cast, a signed char of 0x80 or more would sign-extend and flip the upper
        // bits.
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    // The loop never reaches this index; without an extension, stem and whole are equal.
    if (extension == name.size())
        hashed.stem = hash;
    hashed.whole = hash;
    key = NameKey{parent.device, parent.inode, hashed};
    return true;
}

bool ends_in_bmp(std::string_view name)
{
    // A shorter name would make the subtraction below wrap and substr throw.
    if (name.size() < bmp_extension.size())
        return false;
    const std::string_view end = name.substr(name.size() - bmp_extension.size());
    return std::equal(end.begin(), end.end(), bmp_extension.begin(), [](char c, char lower) {
        return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == lower;
    });
}

void init_name_counts(NameCounts& names, std::size_t most)
{
    std::size_t capacity = 64;
    // Doubling keeps a power of two, as the mask needs: 100 hashes give 256 slots.
    while (capacity < 2 * most)
        capacity *= 2;
    names.slots.assign(capacity, NameSlot{});
    names.mask = capacity - 1;
    names.size = 0;
}

bool counted(const NameCounts& names, std::uint64_t hash)
{
    return names.size > 0 && names.slots[name_slot(names, stored_hash(hash))].hash != 0;
}

void count_name(NameCounts& names, std::uint64_t hash)
{
    hash = stored_hash(hash);
    NameSlot& slot = names.slots[name_slot(names, hash)];
    if (slot.hash == 0) {
        slot.hash = hash;
        ++names.size;
    }
    slot.hash += one_job;
}

void uncount_name(NameCounts& names, std::uint64_t hash)
{
    const std::size_t slot = name_slot(names, stored_hash(hash));
    // Subtracting from a free slot would wrap around.
    if (names.slots[slot].hash == 0)
        return;
    names.slots[slot].hash -= one_job;
    // Still at least one_job means another job holds the hash.
    if (names.slots[slot].hash >= one_job)
        return;
    --names.size;
    // Merely zeroing the slot would hide hashes that had probed past it.
    free_probed_slot(names.slots, names.mask, slot);
}

void init_names(NamesInFlight& names, std::size_t most)
{
    init_name_counts(names.stems, most);
    init_name_counts(names.wholes, most);
}

void add_name(NamesInFlight& names, const NameKey& key)
{
    count_name(names.stems, stem_hash(key));
    count_name(names.wholes, whole_hash(key));
}

void remove_name(NamesInFlight& names, const NameKey& key)
{
    uncount_name(names.stems, stem_hash(key));
    uncount_name(names.wholes, whole_hash(key));
}

void clear_names(NamesInFlight& names)
{
    // Capacity and mask stay, so names can be added again without init_names.
    for (NameCounts* counts : {&names.stems, &names.wholes}) {
        std::fill(counts->slots.begin(), counts->slots.end(), NameSlot{});
        counts->size = 0;
    }
}
