#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Tables of open addressing with linear probing keep 64-bit hashes, 0 in a
// free slot, a key's home slot being its hash & mask (the table's size less
// one), beside what each slot holds in a table of their own.

// Frees slot: every key after it in the run of taken slots that could live
// at or before the gap moves into it, so that no key is cut off from its
// home. move(from, to) moves what a slot holds with its key; the slot freed
// last is returned, its hash 0, for the caller to clear what it held.
template <typename Move>
std::size_t free_probed_slot(std::vector<std::uint64_t>& hashes, std::size_t mask, std::size_t slot, Move move)
{
    for (std::size_t next = (slot + 1) & mask; hashes[next] != 0; next = (next + 1) & mask) {
        const std::size_t home = hashes[next] & mask;
        const bool between = slot <= next ? (slot < home && home <= next) : (slot < home || home <= next);
        if (between)
            continue;
        hashes[slot] = hashes[next];
        move(next, slot);
        slot = next;
    }
    hashes[slot] = 0;
    return slot;
}
