#pragma once

#include <cstddef>
#include <vector>

// Tables of open addressing with linear probing: each slot is a struct
// whose 64-bit `hash` is 0 where the slot is free, a key's home slot being
// its hash & mask (the table's size less one). What the slot holds sits
// beside its hash, so that a probe reads one line of the table.

// Frees slot: every key after it in the run of taken slots that could live
// at or before the gap moves into it, with what its slot holds, so that no
// key is cut off from its home. The slot freed last is left as Slot{}.
template <typename Slot>
void free_probed_slot(std::vector<Slot>& slots, std::size_t mask, std::size_t slot)
{
    for (std::size_t next = (slot + 1) & mask; slots[next].hash != 0; next = (next + 1) & mask) {
        const std::size_t home = slots[next].hash & mask;
        const bool between = slot <= next ? (slot < home && home <= next) : (slot < home || home <= next);
        if (between)
            continue;
        slots[slot] = slots[next];
        slot = next;
    }
    slots[slot] = Slot{};
}
