/*
 * Reduces a file name and its directory's identity to one 64-bit hash and counts the holders of
 * each hash. name_key hashes the stem and key_in mixes in the directory; adding, removing and
 * looking up then all go through stored_hash and name_slot, which compare the hash alone.
 * init_name_counts has to run before add_name or remove_name, as a default table has no slot to
 * probe. Nothing here locks, so threads sharing a table must take turns.
 */
#include "output/name_keys.h"

#include "image/extension.h"
#include "output/linear_probe.h"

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

std::uint64_t stored_hash(const NameKey& key)
{
    return key.hash == 0 ? 1 : key.hash;
}

// The slot holding key, or the free slot where it would go.
std::size_t name_slot(const NameCounts& names, std::uint64_t hash)
{
    std::size_t slot = hash & names.mask;
    // Ends only at a match or a free slot, so the table must never fill up.
    while (names.slots[slot].hash != 0 && names.slots[slot].hash != hash)
        slot = (slot + 1) & names.mask;
    return slot;
}

}  // namespace

NameKey key_in(std::uint64_t device, std::uint64_t inode, std::uint64_t stem)
{
    return NameKey{device, inode, mix(mix(stem ^ mix(inode)) ^ device)};
}

bool name_key(const DirectoryHandle& parent, std::string_view name, NameKey& key, std::uint64_t* stem)
{
    // FNV-1a over the stem's bytes, then the directory's identity mixed in.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : name.substr(0, extension_position(name))) {
        if (parent.folds_case) {
            const unsigned char byte = static_cast<unsigned char>(c);
            // Leaves key and stem untouched on this path.
            if (byte >= 0x80 || c == '~')
                return false;
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    key = key_in(parent.device, parent.inode, hash);
    if (stem != nullptr)
        *stem = hash;
    return true;
}

void init_name_counts(NameCounts& names, std::size_t most)
{
    std::size_t capacity = 64;
    // Doubling from 64 keeps the capacity a power of two, which the mask needs: most = 100 gives
    // 256 and mask 255.
    while (capacity < 2 * most)
        capacity *= 2;
    names.slots.assign(capacity, NameSlot{});
    names.mask = capacity - 1;
    names.size = 0;
}

bool name_in_flight(const NameCounts& names, const NameKey& key)
{
    // The size test comes first so that a table without slots is not indexed.
    return names.size > 0 && names.slots[name_slot(names, stored_hash(key))].hash != 0;
}

void add_name(NameCounts& names, const NameKey& key)
{
    const std::uint64_t hash = stored_hash(key);
    const std::size_t slot = name_slot(names, hash);
    if (names.slots[slot].hash == 0) {
        names.slots[slot].hash = hash;
        ++names.size;
    }
    ++names.slots[slot].count;
}

void remove_name(NameCounts& names, const NameKey& key)
{
    const std::size_t slot = name_slot(names, stored_hash(key));
    // An absent key returns before its count of 0 could wrap around.
    if (names.slots[slot].hash == 0 || --names.slots[slot].count > 0)
        return;
    --names.size;
    free_probed_slot(names.slots, names.mask, slot);
}

void clear_names(NameCounts& names)
{
    // Keeps the slots allocated, so mask stays valid.
    std::fill(names.slots.begin(), names.slots.end(), NameSlot{});
    names.size = 0;
}

