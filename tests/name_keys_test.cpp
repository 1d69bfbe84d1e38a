#include "parallel/name_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// A table of 64 slots: home slot = hash & 63.
NameCounts table_of_64()
{
    NameCounts names;
    init_name_counts(names, 1);
    EXPECT_EQ(names.mask, 63u);
    return names;
}

}  // namespace

// Hashes picked by their home slot, so that chains collide, run past the
// table's end into slot 0, and lose a member in the middle.
TEST(NameCounts, KeysStayFoundWhenOneInTheirChainGoes)
{
    struct Case {
        const char* label;
        std::vector<std::uint64_t> added;      // in order
        std::vector<std::uint64_t> removed;    // then these, in order
        std::vector<std::uint64_t> held;       // counted afterwards
        std::vector<std::uint64_t> gone;       // not counted afterwards
    };
    const std::vector<Case> cases = {
        {"three of one home, the first removed", {62, 126, 190}, {62}, {126, 190}, {62}},
        {"three of one home, the middle removed", {62, 126, 190}, {126}, {62, 190}, {126}},
        {"a chain wrapping past the end, its member in slot 0 removed", {63, 127, 191, 64}, {127}, {63, 191, 64},
         {127}},
        {"a key at its own home after the gap stays put", {63, 127, 1, 191}, {127}, {63, 1, 191}, {127}},
        {"the chain's head removed, the wrapped members move up", {63, 127, 191}, {63}, {127, 191}, {63}},
        {"a key at home in slot 0 after a gap in the last slot stays put", {63, 64, 127}, {63}, {64, 127}, {63}},
        {"every member removed", {63, 127, 191}, {191, 63, 127}, {}, {63, 127, 191}},
        {"a key held twice stays until removed twice", {5, 5, 69}, {5}, {5, 69}, {}},
        {"hash 0 is stored as 1, one key with it", {0}, {}, {0, 1}, {}},
        {"removing what was never added changes nothing", {7, 71}, {135}, {7, 71}, {135}},
        {"hashes of the same low 48 bits count as one", {(std::uint64_t{1} << 48) + 5}, {}, {5}, {}},
        {"and go together", {(std::uint64_t{1} << 48) + 5, 5}, {5, 5}, {}, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NameCounts names = table_of_64();
        for (std::uint64_t hash : c.added)
            count_name(names, hash);
        for (std::uint64_t hash : c.removed)
            uncount_name(names, hash);
        for (std::uint64_t hash : c.held)
            EXPECT_TRUE(counted(names, hash)) << hash;
        for (std::uint64_t hash : c.gone)
            EXPECT_FALSE(counted(names, hash)) << hash;
    }
}

// Against a plain map, over many additions and removals of hashes that
// crowd a few home slots at the end of the table.
TEST(NameCounts, AgreesWithAMapOfCounts)
{
    NameCounts names = table_of_64();
    std::map<std::uint64_t, unsigned> model;
    std::mt19937_64 random(7);
    for (int step = 0; step < 20000; ++step) {
        // Homes 60..63 and 0..1, each hash one of a few per home.
        const std::uint64_t home = (60 + random() % 6) & 63;
        const std::uint64_t hash = home + 64 * (1 + random() % 4);
        if (model.size() < 24 && random() % 2 == 0) {
            count_name(names, hash);
            ++model[hash];
        } else if (auto held = model.find(hash); held != model.end()) {
            uncount_name(names, hash);
            if (--held->second == 0)
                model.erase(held);
        }
        ASSERT_EQ(names.size, model.size()) << "step " << step;
        for (std::uint64_t home_slot : {60u, 61u, 62u, 63u, 0u, 1u})
            for (std::uint64_t round = 1; round <= 4; ++round) {
                const std::uint64_t probe = home_slot + 64 * round;
                ASSERT_EQ(counted(names, probe), model.count(probe) == 1) << "step " << step << ", hash " << probe;
            }
    }
}

// Which names in flight an entry waits for: an image comes out under its
// stem and ".bmp", so names of one stem meet unless the entry comes out
// under its own name and that name does not end in ".bmp".
TEST(NameKeys, AnEntryWaitsOnlyForNamesItMayComeOutAs)
{
    const DirectoryHandle here{nullptr, 1, 10, false};
    const DirectoryHandle other{nullptr, 1, 11, false};
    const DirectoryHandle folding{nullptr, 2, 10, true};
    struct Case {
        const char* label;
        const DirectoryHandle* in_flight_directory;
        std::string in_flight;
        const DirectoryHandle* directory;
        std::string name;
        bool as_named;   // comes out under its own name
        bool waits;
    };
    const std::vector<Case> cases = {
        {"another extension", &here, "pic.c", &here, "pic.h", true, false},
        {"another extension, but an image", &here, "pic.c", &here, "pic.h", false, true},
        {"the same name", &here, "pic.c", &here, "pic.c", true, true},
        {"the .bmp name of an image in flight", &here, "pic.raw", &here, "pic.bmp", true, true},
        {"a .bmp name in any case", &here, "pic.raw", &here, "pic.BMP", true, true},
        {"no extension beside one", &here, "pic", &here, "pic.c", true, false},
        {"one stem with dots", &here, "lib.so.1", &here, "lib.so.2", true, false},
        {"another stem", &here, "pic.c", &here, "pin.c", false, false},
        {"another directory", &here, "pic.c", &other, "pic.c", false, false},
        {"another case, in a directory that folds it", &folding, "PIC.C", &folding, "pic.c", true, true},
        {"another case, in one that does not", &here, "PIC.C", &here, "pic.c", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NamesInFlight names;
        init_names(names, 16);
        NameKey flying;
        ASSERT_TRUE(name_key(*c.in_flight_directory, c.in_flight, flying));
        add_name(names, flying);
        NameKey key;
        ASSERT_TRUE(name_key(*c.directory, c.name, key));
        int asked = 0;
        const bool waits = name_in_flight(names, key, c.name, [&] {
            ++asked;
            return c.as_named;
        });
        EXPECT_EQ(waits, c.waits);
        EXPECT_LE(asked, 1);
        remove_name(names, flying);
        EXPECT_FALSE(name_in_flight(names, key, c.name, [] { return false; }));
    }
}

// A name of a directory that folds case, spelled with what only the file
// system can fold, has no key: its entry waits for those before it.
TEST(NameKeys, NoKeyWhereOnlyTheFileSystemKnowsTheSpelling)
{
    const DirectoryHandle folding{nullptr, 2, 10, true};
    const DirectoryHandle plain{nullptr, 2, 11, false};
    NameKey key;
    for (const char* name : {"caf\xc3\xa9.txt", "PROGRA~1", "pic.t\xc3\xa9"}) {
        EXPECT_FALSE(name_key(folding, name, key)) << name;
        EXPECT_TRUE(name_key(plain, name, key)) << name;
    }
}
