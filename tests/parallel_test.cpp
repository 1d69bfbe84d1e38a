// Worker threads must not change what a run does. Each case extracts one
// archive into identical folders several times: in this process one entry
// after another (no workers), with 4 workers and with 16 dealt by inode
// group, with a directory cache of only a few handles (with and without
// workers), and through the binary, which picks its thread count itself.
// The trees, the folder's surroundings, the messages and the exit statuses
// must all be the same as one after another, and where a case states its
// outcome (message, status, the tree or parts of it), one after another
// must give exactly that.
//
// The archives hold thousands of small files over 30 directories with the
// entries that matter placed at the start, in the middle or at the end, so
// that workers have plenty in flight around them.

#include "common/unique_fd.h"
#include "main/run.h"
#include "parallel/worker_count.h"
#include "oracle.h"
#include "support/directory_list.h"
#include "support/extraction.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------- running

RunResult run_in_process(const std::string& folder, int workers, int directory_handles = 0)
{
    return run_in_process(folder, RunSettings{.resolution = Resolution::kernel,
                                              .workers = workers,
                                              .directory_handles = directory_handles});
}

struct Mode {
    const char* name;
    ToolRunner runner;
};

const std::vector<Mode>& parallel_modes()
{
    static const std::vector<Mode> modes = {
        {"4 workers", [](const std::string& folder) { return run_in_process(folder, 4); }},
        // The most workers: two of them make directories.
        {"16 workers", [](const std::string& folder) { return run_in_process(folder, 16); }},
        // A directory cache of a few handles: jobs waiting in the window keep
        // them all busy, and every miss evicts.
        {"one after another, 1 directory handle", [](const std::string& folder) { return run_in_process(folder, 0, 1); }},
        {"4 workers, 3 directory handles", [](const std::string& folder) { return run_in_process(folder, 4, 3); }},
        {"binary", [](const std::string& folder) { return run_tool(TARVOK_BINARY, {"../in.arc"}, folder); }},
    };
    return modes;
}

// ---------------------------------------------------------------- folders

// What the folder holds before a run. Names are relative to the folder; one
// beginning with "../" lies beside it.
enum class ThingKind { directory, file, link, pipe };

struct Thing {
    ThingKind kind;
    std::string name;
    std::string text = {};   // file: contents; link: target
};

Thing a_dir(std::string name) { return {ThingKind::directory, std::move(name)}; }
Thing a_file(std::string name, std::string text) { return {ThingKind::file, std::move(name), std::move(text)}; }
Thing a_link(std::string name, std::string target) { return {ThingKind::link, std::move(name), std::move(target)}; }
Thing a_pipe(std::string name) { return {ThingKind::pipe, std::move(name)}; }

void lay_out(const std::string& folder, const std::vector<Thing>& things)
{
    for (const Thing& thing : things) {
        const std::string path = folder + "/" + thing.name;
        int status = 0;
        switch (thing.kind) {
        case ThingKind::directory:
            status = ::mkdir(path.c_str(), 0755);
            break;
        case ThingKind::file:
            status = write_file(path, thing.text);
            break;
        case ThingKind::link:
            status = ::symlink(thing.text.c_str(), path.c_str());
            break;
        case ThingKind::pipe:
            status = ::mkfifo(path.c_str(), 0644);
            break;
        }
        if (status != 0)
            ADD_FAILURE() << "cannot make " << path << ": " << std::strerror(errno);
    }
}

// ---------------------------------------------------------------- archives

constexpr int bulk_files = 3000;
constexpr int bulk_dirs = 30;

std::string numbered(const char* prefix, int number, int digits)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s%0*d", prefix, digits, number);
    return text;
}

std::string bulk_dir(int i, int dirs) { return numbered("d", i % dirs, 2); }
std::string bulk_name(int i, int dirs = bulk_dirs) { return bulk_dir(i, dirs) + numbered("/f", i, 4); }

// Distinct contents of a few bytes to a few hundred; a longer tag gives
// longer files, so a run over an earlier one must cut files short.
std::string bulk_data(int i, const std::string& tag)
{
    return tag + ":" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 211), static_cast<char>('a' + i % 26));
}

// count files spread round robin over dirs directories; each directory's
// entry comes right before its first file. Every 500 files a directory
// entry makes nest/nNNNN/deep, with the directories on its way, and a file
// goes into it.
std::vector<TestEntry> bulk(const std::string& tag = "new", int count = bulk_files, int dirs = bulk_dirs)
{
    std::vector<TestEntry> entries;
    for (int i = 0; i < count; ++i) {
        if (i < dirs)
            entries.push_back(dir(bulk_dir(i, dirs)));
        if (i % 500 == 250) {
            const std::string nest = numbered("nest/n", i, 4) + "/deep";
            entries.push_back(dir(nest));
            entries.push_back(file(nest + "/f", bulk_data(i, tag + " nested")));
        }
        entries.push_back(file(bulk_name(i, dirs), bulk_data(i, tag)));
    }
    return entries;
}

// A well-formed BGRA image of width x height with pixels from seed.
std::string bgra_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed)
{
    std::string out = "BGRA\x01\x02\x03\x04";
    for (std::uint32_t value : {width, height})
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<char>((value >> shift) & 0xff));
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < std::size_t{width} * height * 4; ++i) {
        state = state * 1664525u + 1013904223u;
        out.push_back(static_cast<char>(state >> 24));
    }
    return out;
}

std::string bmp_of(const std::string& image)
{
    return oracle::model_bmp(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
}

// Where in the bulk entries a group of entries goes: after every bulk
// directory exists, half way, or after the last one.
enum class Where { start, middle, end };

const char* where_name(Where where)
{
    switch (where) {
    case Where::start:
        return "start";
    case Where::middle:
        return "middle";
    case Where::end:
        return "end";
    }
    return "?";
}

std::size_t where_index(Where where, std::size_t size)
{
    switch (where) {
    case Where::start:
        return 64;
    case Where::middle:
        return size / 2;
    case Where::end:
        return size;
    }
    return size;
}

struct Insert {
    Where where;
    std::vector<TestEntry> entries;
};

// base with each group of entries put in at its place; groups at the same
// place keep their order.
std::vector<TestEntry> with_inserts(const std::vector<TestEntry>& base, const std::vector<Insert>& inserts)
{
    std::vector<TestEntry> out;
    for (std::size_t i = 0; i <= base.size(); ++i) {
        for (const Insert& insert : inserts)
            if (where_index(insert.where, base.size()) == i)
                out.insert(out.end(), insert.entries.begin(), insert.entries.end());
        if (i < base.size())
            out.push_back(base[i]);
    }
    return out;
}

// The index of the first entry with the name and kind of wanted.
std::size_t index_of(const std::vector<TestEntry>& entries, const TestEntry& wanted)
{
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].name == wanted.name && entries[i].directory == wanted.directory)
            return i;
    ADD_FAILURE() << "no entry " << wanted.name;
    return entries.size();
}

// The tree one after another leaves when it stops before entry stop, for
// entries with plain names ('/' only, no "." or "..") that make directories,
// plain files and images, over a folder of things that none of them meets but as
// a directory on its way or a name it replaces. Names beginning with "/"
// or "../" are refused and make nothing.
Tree model(const std::vector<Thing>& before, const std::vector<TestEntry>& entries, std::size_t stop)
{
    Tree tree;
    for (const Thing& thing : before) {
        if (thing.name.rfind("../", 0) == 0)
            continue;
        switch (thing.kind) {
        case ThingKind::directory:
            tree[thing.name + "/"] = "";
            break;
        case ThingKind::file:
            tree[thing.name] = thing.text;
            break;
        case ThingKind::link:
            tree[thing.name + "@"] = thing.text;
            break;
        case ThingKind::pipe:
            tree[thing.name + "?"] = "";
            break;
        }
    }
    for (std::size_t i = 0; i < stop && i < entries.size(); ++i) {
        const TestEntry& entry = entries[i];
        if (entry.name.rfind("/", 0) == 0 || entry.name.rfind("../", 0) == 0)
            continue;
        for (std::size_t slash = entry.name.find('/'); slash != std::string::npos;
             slash = entry.name.find('/', slash + 1))
            tree[entry.name.substr(0, slash + 1)] = "";
        if (entry.directory) {
            tree[entry.name + "/"] = "";
        } else {
            // An image is written as a BMP under its .bmp name; a link or
            // pipe with the name is replaced.
            const std::string bmp = bmp_of(entry.data);
            const std::string name = bmp.empty() ? entry.name : oracle::model_bmp_name(entry.name);
            tree.erase(name + "@");
            tree.erase(name + "?");
            tree[name] = bmp.empty() ? entry.data : bmp;
        }
    }
    return tree;
}

// ---------------------------------------------------------------- cases

struct DiffCase {
    std::string label;
    std::vector<TestEntry> entries;
    std::vector<Thing> before = {};
    // When given, extracted by the binary into the folder laid out as
    // before, whose result the run then meets.
    std::vector<TestEntry> previous = {};
    int previous_status = 0;
    // What one after another must give, where the case states it.
    std::optional<std::string> err = {};
    std::optional<int> status = {};
    std::optional<Tree> tree = {};
    Tree holds = {};                       // these paths with these contents
    std::vector<std::string> absent = {};  // these paths missing (snapshot keys: "d/" for a directory)
};

const std::vector<Where> all_places = {Where::start, Where::middle, Where::end};

// A case by its label, made only when it runs: every test process lists
// all cases, and making them all (thousands of entries each, the tree each
// must leave) took a second per process, ten under a sanitizer, and most
// of a GiB.
struct LazyCase {
    std::string label;
    std::function<DiffCase()> make;
};

void lazy(std::vector<LazyCase>& cases, std::string label, std::function<void(DiffCase&)> fill)
{
    LazyCase lazy_case;
    lazy_case.label = label;
    lazy_case.make = [label, fill = std::move(fill)] {
        DiffCase c;
        c.label = label;
        fill(c);
        return c;
    };
    cases.push_back(std::move(lazy_case));
}

// The bulk entries of most cases, made once in a process, when first needed.
const std::vector<TestEntry>& bulk_of()
{
    static const std::vector<TestEntry> entries = bulk();
    return entries;
}

// Things that every failure case finds in the folder: the bulk directory
// d29 with a file, a link and a named pipe that late bulk entries would
// replace, and a file that no entry names.
std::vector<Thing> with_bystanders(std::vector<Thing> things)
{
    things.push_back(a_dir("d29"));
    things.push_back(a_file("d29/f2999", "old d29/f2999"));
    things.push_back(a_link("d29/f2969", "../keep/me"));
    things.push_back(a_pipe("d29/f2939"));
    things.push_back(a_dir("keep"));
    things.push_back(a_file("keep/me", "kept"));
    return things;
}

// One entry in the middle of thousands meets something in the folder and
// stops the run.
void add_failures_in_the_way(std::vector<LazyCase>& cases)
{
    struct Kind {
        const char* label;
        std::vector<Thing> before;
        std::vector<TestEntry> inserted;
        std::string err;
        std::size_t fails = 0;             // which of inserted fails
    };
    const std::string long_name(300, 'n');
    const std::vector<Kind> kinds = {
        {"directory in the way of a file",
         {a_dir("d07"), a_dir("d07/blocker"), a_file("d07/blocker/keep", "K")},
         {file("d07/blocker", "X")},
         "Could not open d07/blocker (Is a directory)\n"},
        {"file in the way of a directory entry",
         {a_dir("d07"), a_file("d07/blockf", "B")},
         {dir("d07/blockf")},
         "Could not create d07/blockf (File exists)\n"},
        {"file below a plain file",
         {a_dir("d07"), a_file("d07/plain", "P")},
         {file("d07/plain/y", "Y")},
         "Could not open d07/plain/y (Not a directory)\n"},
        {"directories below a plain file",
         {a_dir("d07"), a_file("d07/plain", "P")},
         {dir("d07/plain/sub/deeper")},
         "Could not create d07/plain/sub/deeper (Not a directory)\n"},
        {"file in a directory that does not exist",
         {},
         {file("nowhere/x", "X")},
         "Could not open nowhere/x (No such file or directory)\n"},
        {"file name longer than the file system takes",
         {},
         {file("d07/" + long_name, "X")},
         "Could not open d07/" + long_name + " (File name too long)\n"},
        {"directory in the way of an image's name",
         {a_dir("d07"), a_dir("d07/pic.bmp")},
         {file("d07/pic.raw", bgra_image(2, 2, 4))},
         "Could not open d07/pic.bmp (Is a directory)\n"},
        {"file named as the folder itself",
         {},
         {file(".", "X")},
         "Could not open . (Is a directory)\n"},
        {"file name ending in a separator",
         {},
         {file("d07/slash/", "X")},
         "Could not open d07/slash/ (Is a directory)\n"},
        // The next entry makes a directory on its way before it fails
        // itself: nothing of it may stay.
        {"directory in the way of a file, then directories that fail half way",
         {a_dir("d07"), a_dir("d07/blocker")},
         {file("d07/blocker", "X"), dir("late/" + long_name)},
         "Could not open d07/blocker (Is a directory)\n"},
        // Directories seven levels deep, with files at several levels, made
        // right after the failure: every level goes, its files first.
        {"a file named as a directory made just before, then deep directories with files",
         {},
         {dir("made"), file("made/f", "F"), file("made", "0123456789"), dir("x/y/z/w/v/u/t"),
          file("x/y/z/w/v/u/t/f", "T"), dir("x/y/z/w/v/u/t/s/r"), file("x/y/z/w/v/u/t/s/r/f", "R"),
          file("x/y/z/f", "Z"), file("x/f", "X")},
         "Could not open made (Is a directory)\n", 2},
        // Refused names are reported in order: the one before the failure,
        // not the one after it.
        {"directory in the way of a file between refused names",
         {a_dir("d07"), a_dir("d07/blocker")},
         {file("../before", "B"), file("d07/blocker", "X"), file("../after", "A"), dir("/abs")},
         "Skipping ../before (unsafe path)\nCould not open d07/blocker (Is a directory)\n", 1},
    };
    for (const Kind& kind : kinds) {
        for (Where where : all_places) {
            lazy(cases, std::string(kind.label) + " at the " + where_name(where), [=](DiffCase& c) {
                c.before = with_bystanders(kind.before);
                c.entries = with_inserts(bulk_of(), {{where, kind.inserted}});
                const std::size_t stop = index_of(c.entries, kind.inserted[kind.fails]);
                c.err = kind.err;
                c.status = 255;
                c.tree = model(c.before, c.entries, stop);
                c.holds["keep/me"] = "kept";
                if (where != Where::end) {
                    // Later entries made nothing, and wrote over nothing.
                    c.holds["d29/f2999"] = "old d29/f2999";
                    c.holds["d29/f2969@"] = "../keep/me";
                    c.holds["d29/f2939?"] = "";
                    c.absent = {bulk_name(2998), "nest/n2750/", "late/"};
                }
            });
        }
    }
}

struct Spacing {
    const char* label;
    Where first;
    Where second;
};

const std::vector<Spacing> spacings = {
    {"adjacent at the start", Where::start, Where::start},
    {"adjacent in the middle", Where::middle, Where::middle},
    {"far apart, start and middle", Where::start, Where::middle},
    {"far apart, start and end", Where::start, Where::end},
};

std::vector<TestEntry> pair_in(const std::vector<TestEntry>& base, const Spacing& spacing, const TestEntry& first,
                               const TestEntry& second)
{
    if (spacing.first == spacing.second)
        return with_inserts(base, {{spacing.first, {first, second}}});
    return with_inserts(base, {{spacing.first, {first}}, {spacing.second, {second}}});
}

// The archive makes something and a later entry of it meets what it made.
void add_failures_on_earlier_entries(std::vector<LazyCase>& cases)
{
    struct Kind {
        const char* label;
        TestEntry first;
        TestEntry second;
        std::string err;
    };
    const std::vector<Kind> kinds = {
        {"a file, then a directory of its name", file("d07/x", "1"), dir("d07/x"),
         "Could not create d07/x (File exists)\n"},
        {"a file, then a directory below it", file("d07/x", "1"), dir("d07/x/sub"),
         "Could not create d07/x/sub (Not a directory)\n"},
        {"a file, then a file below it", file("d07/x", "1"), file("d07/x/y", "2"),
         "Could not open d07/x/y (Not a directory)\n"},
        {"a directory, then a file of its name", dir("d07/x"), file("d07/x", "1"),
         "Could not open d07/x (Is a directory)\n"},
        {"an image, then a directory of its .bmp name", file("d07/pic.raw", bgra_image(2, 2, 5)), dir("d07/pic.bmp"),
         "Could not create d07/pic.bmp (File exists)\n"},
        {"a directory, then an image of its .bmp name", dir("d07/pic.bmp"), file("d07/pic.raw", bgra_image(2, 2, 5)),
         "Could not open d07/pic.bmp (Is a directory)\n"},
    };
    for (const Kind& kind : kinds) {
        for (const Spacing& spacing : spacings) {
            lazy(cases, std::string(kind.label) + ", " + spacing.label, [=](DiffCase& c) {
                c.entries = pair_in(bulk_of(), spacing, kind.first, kind.second);
                c.err = kind.err;
                c.status = 255;
                c.tree = model({}, c.entries, index_of(c.entries, kind.second));
            });
        }
    }
}

// The same file named twice: the later entry's content stays.
void add_same_name_twice(std::vector<LazyCase>& cases)
{
    const std::vector<std::pair<std::string, std::string>> spellings = {
        {"d07/dup", "d07/dup"},
        {"d07/dup", "d07//dup"},
        {"d07/dup", "./d07/./dup"},
        {"d07\\dup", "d07/dup"},
        {"d07/dup", std::string("d07/dup\0after a zero byte", 25)},
    };
    for (const auto& [first, second] : spellings) {
        // Other spellings of the name only near and far.
        const bool plain = first == second;
        for (const Spacing& spacing : plain ? spacings : std::vector<Spacing>{spacings[1], spacings[3]}) {
            lazy(cases, "same name twice, " + first + " and " + second + ", " + spacing.label, [=](DiffCase& c) {
                c.entries = pair_in(bulk_of(), spacing, file(first, "first, longer than the second"), file(second, "second"));
                c.status = 0;
                c.err = "";
                c.holds["d07/dup"] = "second";
            });
        }
    }
    {
        // A copy large enough to go to another worker than its directory's,
        // right before a small one in a directory of their own: the small
        // one could be done first, but the large one must not stay.
        lazy(cases, "same name twice, a large copy and right after a small one", [=](DiffCase& c) {
            c.entries = with_inserts(bulk_of(), {{Where::start, {dir("solo")}},
                                            {Where::middle, {file("solo/dup", std::string(8 << 20, 'L')),
                                                             file("solo/dup", "small")}}});
            c.status = 0;
            c.err = "";
            c.holds["solo/dup"] = "small";
        });
    }
    {
        // In a directory the run made, a name that an entry committed long
        // before holds already: the later large entry, a copy or an image,
        // is written without a name, finds the name taken when it is
        // linked, and goes again in its turn, replacing what has it.
        const std::string big(3 << 20, 'B');
        const std::string pic = bgra_image(1024, 1024, 31);
        struct Later {
            std::string label;
            TestEntry first;
            TestEntry second;
            Tree holds;
        };
        for (const Later& later :
             {Later{"a large copy", file("solo/dup", "first"), file("solo/dup", big), {{"solo/dup", big}}},
              Later{"a large image", file("solo/p.bmp", "plain"), file("solo/p", pic), {{"solo/p.bmp", bmp_of(pic)}}}}) {
            lazy(cases, "in a directory the run made, a name taken long before, then " + later.label, [=](DiffCase& c) {
                c.entries = with_inserts(bulk_of(), {{Where::start, {dir("solo"), later.first}}, {Where::end, {later.second}}});
                c.status = 0;
                c.err = "";
                c.holds = later.holds;
            });
        }
    }
    {
        // Copies of 16 MiB and more go in pieces, from the page cache two
        // threads at a time; every 4 KiB of these bytes differs from the
        // others, so a piece that lands in another's place shows.
        auto pieces_data = [](std::size_t size, unsigned seed) {
            std::string bytes(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<char>((i >> 12) * 131 + i * seed + seed);
            return bytes;
        };
        lazy(cases, "two copies in pieces, of 17 MiB and of a page more", [=](DiffCase& c) {
            const std::string one = pieces_data(17 << 20, 1);
            const std::string two = pieces_data((17 << 20) + 4097, 3);
            c.entries = with_inserts(bulk_of(), {{Where::start, {dir("big")}},
                                            {Where::middle, {file("big/one", one), file("big/two", two)}}});
            c.status = 0;
            c.err = "";
            c.holds["big/one"] = one;
            c.holds["big/two"] = two;
        });
    }
    {
        // A first copy too large for a worker's buffer, a file of that name in
        // the folder already, and a third copy: the last one stays, cut to length.
        lazy(cases, "same name three times over an existing file, the first copy large", [=](DiffCase& c) {
            c.before = {a_dir("d07"), a_file("d07/dup", "old")};
            c.entries = with_inserts(bulk_of(), {{Where::start, {file("d07/dup", std::string(300 << 10, 'L'))}},
                                            {Where::middle, {file("d07/dup", "second")}},
                                            {Where::middle, {file("d07/dup", "3rd")}}});
            c.status = 0;
            c.err = "";
            c.tree = model(c.before, c.entries, c.entries.size());
        });
    }
}

// Two names of one file through a link inside the folder: in -> sub.
void add_aliases(std::vector<LazyCase>& cases)
{
    // Many files in both names of the directory, so that both are busy.
    auto base = []() -> const std::vector<TestEntry>& {
        static const std::vector<TestEntry> entries = [] {
            std::vector<TestEntry> busy;
            for (int i = 0; i < 200; ++i)
                busy.push_back(file(numbered(i % 2 == 0 ? "in/busy" : "sub/busy", i, 3), bulk_data(i, "busy")));
            return with_inserts(bulk(), {{Where::start, busy}});
        }();
        return entries;
    };
    const std::vector<Thing> before = {a_dir("sub"), a_link("in", "sub")};
    struct Kind {
        const char* label;
        TestEntry first;
        TestEntry second;
        std::string err;
        Tree holds;
    };
    const std::vector<Kind> kinds = {
        {"sub/x, then in/x", file("sub/x", "through sub"), file("in/x", "through in"), "",
         {{"sub/x", "through in"}}},
        {"in/x, then sub/x", file("in/x", "through in"), file("sub/x", "through sub"), "",
         {{"sub/x", "through sub"}}},
        {"large sub/x, then small in/x", file("sub/x", std::string(8 << 20, 'L')), file("in/x", "small"), "",
         {{"sub/x", "small"}}},
        {"file sub/y, then directory in/y", file("sub/y", "Y"), dir("in/y"), "Could not create in/y (File exists)\n",
         {{"sub/y", "Y"}}},
        {"file in/z, then file sub/z/w", file("in/z", "Z"), file("sub/z/w", "W"),
         "Could not open sub/z/w (Not a directory)\n", {{"sub/z", "Z"}}},
    };
    for (const Kind& kind : kinds) {
        for (const Spacing& spacing : {spacings[1], spacings[2], spacings[3]}) {
            lazy(cases, std::string("aliases through a link inside, ") + kind.label + ", " + spacing.label, [=](DiffCase& c) {
                c.before = before;
                c.entries = pair_in(base(), spacing, kind.first, kind.second);
                c.err = kind.err;
                c.status = kind.err.empty() ? 0 : 255;
                c.holds = kind.holds;
                c.holds["in@"] = "sub";
                c.absent = {"in/"};
            });
        }
    }
}

// An image becomes NAME.bmp, which another entry names as it is stored.
void add_image_names(std::vector<LazyCase>& cases)
{
    const std::string small = bgra_image(3, 2, 1);
    const std::string large = bgra_image(256, 256, 2);   // more than a worker's buffer
    const std::string huge = bgra_image(1024, 1024, 3);
    struct Kind {
        const char* label;
        TestEntry first;
        TestEntry second;
        Tree holds;
        std::vector<std::string> absent;
    };
    const std::vector<Kind> kinds = {
        {"image pic.raw, then plain pic.bmp", file("d07/pic.raw", small), file("d07/pic.bmp", "plain"),
         {{"d07/pic.bmp", "plain"}}, {"d07/pic.raw"}},
        {"plain pic.bmp, then image pic.raw", file("d07/pic.bmp", "plain"), file("d07/pic.raw", small),
         {{"d07/pic.bmp", bmp_of(small)}}, {"d07/pic.raw"}},
        {"plain pic.bmp, then large image pic", file("d07/pic.bmp", "plain"), file("d07/pic", large),
         {{"d07/pic.bmp", bmp_of(large)}}, {"d07/pic"}},
        {"large image pic.tga, then image pic.raw", file("d07/pic.tga", large), file("d07/pic.raw", small),
         {{"d07/pic.bmp", bmp_of(small)}}, {"d07/pic.tga", "d07/pic.raw"}},
        {"image pic.raw, then plain pic.raw", file("d07/pic.raw", small), file("d07/pic.raw", "plain"),
         {{"d07/pic.bmp", bmp_of(small)}, {"d07/pic.raw", "plain"}}, {}},
        // Large enough to go to another worker than the directory's.
        {"huge image pic.raw, then plain pic.bmp", file("d07/pic.raw", huge), file("d07/pic.bmp", "plain"),
         {{"d07/pic.bmp", "plain"}}, {"d07/pic.raw"}},
        {"huge plain pic.bmp, then image pic.raw", file("d07/pic.bmp", std::string(8 << 20, 'P')),
         file("d07/pic.raw", small), {{"d07/pic.bmp", bmp_of(small)}}, {"d07/pic.raw"}},
        // Names of one stem that come out as different names.
        {"plain pic.c, then plain pic.h", file("d07/pic.c", "C"), file("d07/pic.h", "H"),
         {{"d07/pic.c", "C"}, {"d07/pic.h", "H"}}, {}},
        {"image pic.raw, then plain pic.c", file("d07/pic.raw", small), file("d07/pic.c", "C"),
         {{"d07/pic.bmp", bmp_of(small)}, {"d07/pic.c", "C"}}, {"d07/pic.raw"}},
        {"plain pic.c, then image pic.raw", file("d07/pic.c", "C"), file("d07/pic.raw", small),
         {{"d07/pic.c", "C"}, {"d07/pic.bmp", bmp_of(small)}}, {"d07/pic.raw"}},
        {"plain pic, then large image pic.c", file("d07/pic", "P"), file("d07/pic.c", large),
         {{"d07/pic", "P"}, {"d07/pic.bmp", bmp_of(large)}}, {"d07/pic.c"}},
        {"directory pic.d, then plain pic.c", dir("d07/pic.d"), file("d07/pic.c", "C"), {{"d07/pic.c", "C"}}, {}},
    };
    for (const Kind& kind : kinds) {
        for (const Spacing& spacing : {spacings[0], spacings[1], spacings[3]}) {
            lazy(cases, std::string(kind.label) + ", " + spacing.label, [=](DiffCase& c) {
                c.entries = pair_in(bulk_of(), spacing, kind.first, kind.second);
                c.err = "";
                c.status = 0;
                c.holds = kind.holds;
                c.absent = kind.absent;
            });
        }
    }
    {
        // An entry that may come out under a name in flight waits for its
        // turn while the entries after it go ahead, also in a directory a
        // worker makes; a later entry it may meet waits behind it, and
        // where it fails, what the later ones did is undone.
        const std::string first = bgra_image(3, 2, 6);
        const std::string second = bgra_image(2, 3, 7);
        const std::vector<TestEntry> chain = {dir("late"),
                                              file("late/pic.c", "C"),
                                              file("late/pic.raw", first),
                                              file("late/pic.bmp", "plain"),
                                              file("late/pic.h", "H"),
                                              file("late/pic.tga", second),
                                              file("late/other", "O")};
        // In the middle, a directory listed again (d00, made already) has
        // the planner adopt the one being made before the rest of the chain.
        std::vector<TestEntry> adopted = chain;
        adopted.insert(adopted.begin() + 3, dir(bulk_dir(0, bulk_dirs)));
        for (Where where : {Where::start, Where::middle}) {
            lazy(cases, std::string("a chain of names behind an image, ") + (where == Where::start ? "at the start" : "in the middle"),
                 [=](DiffCase& c) {
                     c.entries = with_inserts(bulk_of(), {{where, where == Where::start ? chain : adopted}});
                     c.status = 0;
                     c.err = "";
                     c.holds = {{"late/pic.c", "C"}, {"late/pic.bmp", bmp_of(second)}, {"late/pic.h", "H"},
                                {"late/other", "O"}};
                     c.absent = {"late/pic.raw", "late/pic.tga"};
                 });
        }
        lazy(cases, "an image behind a name of its stem fails on a directory of its .bmp name", [=](DiffCase& c) {
            const TestEntry image = file("late/pic.raw", first);
            c.entries = with_inserts(bulk_of(), {{Where::middle,
                                                  {dir("late"), dir("late/pic.bmp"), file("late/pic.c", "C"), image,
                                                   file("late/after", "A")}}});
            c.err = "Could not open late/pic.bmp (Is a directory)\n";
            c.status = 255;
            c.tree = model({}, c.entries, index_of(c.entries, image));
        });
    }
    {
        // Large files back to back go to one worker for a while, so that its
        // reads run on through the archive; images and copies mixed, and an
        // image whose BMP a later copy of that name replaces.
        lazy(cases, "a run of large images and copies back to back", [=](DiffCase& c) {
            std::vector<TestEntry> run = {dir("run")};
            auto copy = [](unsigned i) { return std::string((1u << 20) + i * 4099, static_cast<char>('a' + i)); };
            for (unsigned i = 0; i < 12; ++i) {
                const int number = static_cast<int>(i);
                if (i % 3 == 2)
                    run.push_back(file(numbered("run/copy", number, 2), copy(i)));
                else
                    run.push_back(file(numbered("run/pic", number, 2) + ".raw", bgra_image(1024, 1024, 10 + i)));
            }
            run.push_back(file("run/pic03.bmp", std::string(3 << 20, 'B')));
            c.entries = with_inserts(bulk_of(), {{Where::middle, run}});
            c.status = 0;
            c.err = "";
            c.holds["run/pic00.bmp"] = bmp_of(bgra_image(1024, 1024, 10));
            c.holds["run/copy11"] = copy(11);
            c.holds["run/pic03.bmp"] = std::string(3 << 20, 'B');
        });
    }
}

// Skipped entries between thousands of files: the run goes on, and every
// message comes in index order.
void add_skipped_names(std::vector<LazyCase>& cases)
{
    // Four components of 250 bytes: a name in there of 1023 bytes is short
    // enough, its .bmp form of 1025 bytes is not.
    std::string deep;
    for (char letter : {'a', 'b', 'c', 'd'})
        deep += (deep.empty() ? "" : "/") + std::string(250, letter);
    const std::string too_long = deep + "/" + std::string(17, 'i') + ".r";
    const std::string image = bgra_image(2, 2, 3);

    lazy(cases, "skipped names between many files", [=](DiffCase& c) {
        c.before = {a_dir("../outside"), a_link("esc", "../outside")};
        const std::vector<Insert> inserts = {
            {Where::start, {file("../evil", "E"), file("d07/ok-start", "S"), file("/abs", "A")}},
            {Where::middle,
             {dir("d07/../up"), file("esc/f", "F"), file(too_long, image), file("d07/ok-middle", "M"), dir("esc/new")}},
            {Where::end, {file("C:drive", "C"), file("\\back", "B")}},
        };
        c.entries = with_inserts(with_inserts(bulk(), {{Where::start, {dir(deep)}}}), inserts);
        c.err = "Skipping ../evil (unsafe path)\n"
                "Skipping /abs (unsafe path)\n"
                "Skipping d07/../up (unsafe path)\n"
                "Skipping esc/f (leads outside through a link)\n"
                "Skipping " + too_long + " (name too long)\n"
                "Skipping esc/new (leads outside through a link)\n"
                "Skipping C:drive (unsafe path)\n"
                "Skipping \\back (unsafe path)\n";
        c.status = 255;
        std::vector<TestEntry> kept;
        for (const TestEntry& entry : c.entries) {
            const bool skipped = entry.name.rfind("../", 0) == 0 || entry.name.rfind("esc/", 0) == 0 ||
                                 entry.name == "/abs" || entry.name == "d07/../up" || entry.name == too_long ||
                                 entry.name == "C:drive" || entry.name == "\\back";
            if (!skipped)
                kept.push_back(entry);
        }
        c.tree = model(c.before, kept, kept.size());
    });
}

// A link in the folder at a file entry's name, which earlier entries' paths
// went through: the file replaces the link, and later entries through that
// name meet a plain file.
void add_link_replaced(std::vector<LazyCase>& cases)
{
    std::vector<TestEntry> through;
    for (int i = 0; i < 100; ++i)
        through.push_back(file(numbered("lnk/a", i, 2), bulk_data(i, "through")));
    const std::vector<Thing> before = {a_dir("sub"), a_link("lnk", "sub")};
    struct Kind {
        const char* label;
        std::vector<Insert> inserts;
        std::string err;
        bool stops_in_the_middle;
    };
    const std::vector<Kind> kinds = {
        {"file lnk/b right after", {{Where::start, through}, {Where::middle, {file("lnk", "L"), file("lnk/b", "B")}}},
         "Could not open lnk/b (Not a directory)\n", true},
        {"file lnk/b at the end",
         {{Where::start, through}, {Where::start, {file("lnk", "L")}}, {Where::end, {file("lnk/b", "B")}}},
         "Could not open lnk/b (Not a directory)\n", false},
        {"directories lnk/c/d right after",
         {{Where::start, through}, {Where::middle, {file("lnk", "L"), dir("lnk/c/d")}}},
         "Could not create lnk/c/d (Not a directory)\n", true},
        {"nothing through it after", {{Where::start, through}, {Where::middle, {file("lnk", "L")}}}, "", false},
    };
    for (const Kind& kind : kinds) {
        lazy(cases, std::string("link replaced by a file, ") + kind.label, [=](DiffCase& c) {
            c.before = before;
            c.entries = with_inserts(bulk(), kind.inserts);
            c.err = kind.err;
            c.status = kind.err.empty() ? 0 : 255;
            c.holds = {{"lnk", "L"}, {"sub/a00", bulk_data(0, "through")}, {"sub/a99", bulk_data(99, "through")}};
            c.absent = {"lnk@", "sub/b", "sub/c/", "lnk/"};
            if (kind.stops_in_the_middle)
                c.absent.push_back(bulk_name(2999));
            else
                c.holds[bulk_name(2999)] = bulk_data(2999, "new");
        });
    }
}

// A link that leads out, replaced by a file: a later entry through its name
// meets the file, whether it was planned before or after.
void add_link_out_replaced(std::vector<LazyCase>& cases)
{
    for (const Spacing& spacing : {spacings[1], spacings[3]}) {
        lazy(cases, std::string("link that leads out replaced by a file, then a file through it, ") + spacing.label, [=](DiffCase& c) {
            c.before = {a_dir("../outside"), a_link("esc", "../outside")};
            c.entries = pair_in(bulk(), spacing, file("esc", "E"), file("esc/f", "F"));
            c.err = "Could not open esc/f (Not a directory)\n";
            c.status = 255;
            c.tree = model({}, c.entries, index_of(c.entries, file("esc/f", "")));
        });
    }
}

// A run over the tree an earlier run left.
void add_reextract(std::vector<LazyCase>& cases)
{
    {
        lazy(cases, "re-extract the same archive", [=](DiffCase& c) {
            c.entries = bulk();
            c.previous = c.entries;
            c.err = "";
            c.status = 0;
            c.tree = model({}, c.entries, c.entries.size());
        });
    }
    {
        lazy(cases, "re-extract over longer files of an earlier archive", [=](DiffCase& c) {
            c.entries = bulk("new");
            c.previous = bulk("an earlier run, with longer contents");
            c.err = "";
            c.status = 0;
            c.tree = model({}, c.entries, c.entries.size());
        });
    }
    {
        // More directories than the run holds open at a time.
        lazy(cases, "re-extract over 300 directories", [=](DiffCase& c) {
            c.entries = bulk("new", 3000, 300);
            c.previous = bulk("earlier", 3000, 300);
            c.err = "";
            c.status = 0;
            c.tree = model({}, c.entries, c.entries.size());
        });
    }
    {
        lazy(cases, "re-extract an archive that failed in the middle", [=](DiffCase& c) {
            c.before = {a_dir("d07"), a_dir("d07/blocker")};
            c.entries = with_inserts(bulk(), {{Where::middle, {file("d07/blocker", "X")}}});
            c.previous = c.entries;
            c.previous_status = 255;
            c.err = "Could not open d07/blocker (Is a directory)\n";
            c.status = 255;
            c.tree = model(c.before, c.entries, index_of(c.entries, file("d07/blocker", "")));
        });
    }
}

// More entries than the run plans ahead with 4 workers, so that planning
// waits for commits on the way, and more directories than it holds open.
void add_long_archives(std::vector<LazyCase>& cases)
{
    struct Shape {
        const char* label;
        int files;
        int dirs;
    };
    for (const Shape& shape : {Shape{"12,000 files", 12000, bulk_dirs}, Shape{"300 directories", 3000, 300}}) {
        lazy(cases, std::string("directory in the way of a file in the middle of ") + shape.label, [=](DiffCase& c) {
            c.before = {a_dir("d07"), a_dir("d07/blocker")};
            c.entries = with_inserts(bulk("new", shape.files, shape.dirs), {{Where::middle, {file("d07/blocker", "X")}}});
            c.err = "Could not open d07/blocker (Is a directory)\n";
            c.status = 255;
            c.tree = model(c.before, c.entries, index_of(c.entries, file("d07/blocker", "")));
        });
    }
    {
        lazy(cases, "link replaced by a file in the middle of 12,000 files", [=](DiffCase& c) {
            c.before = {a_dir("sub"), a_link("lnk", "sub")};
            std::vector<TestEntry> around;
            for (int i = 0; i < 50; ++i)
                around.push_back(file(numbered("lnk/a", i, 2), "A"));
            around.push_back(file("lnk", "L"));
            around.push_back(file("d07/after", "after"));
            around.push_back(dir("lnk/c"));
            c.entries = with_inserts(bulk("new", 12000), {{Where::middle, around}});
            c.err = "Could not create lnk/c (Not a directory)\n";
            c.status = 255;
            c.holds = {{"lnk", "L"}, {"sub/a49", "A"}, {"d07/after", "after"}};
            c.absent = {"sub/c/", bulk_name(11999)};
        });
    }
}

// Every directory listed first and the files after them in no order, as
// some packers list them: directories wait to be made until a file needs
// them, while the files of others are written.
std::vector<TestEntry> listed_first(int files = 2000, int dirs = 40)
{
    std::vector<TestEntry> entries;
    entries.push_back(dir("lonely"));   // no entry goes in it
    for (int d = 0; d < dirs; ++d)
        entries.push_back(dir(numbered("e", d, 2)));
    for (int k = 0; k < files; ++k) {
        const int i = (k * 7919) % files;   // 7919 is prime to files: every file once
        entries.push_back(file(numbered("e", i % dirs, 2) + numbered("/f", i, 4), bulk_data(i, "first")));
    }
    return entries;
}

// The files of listed directory e05 named again by another spelling of its
// path: "./e05/NAME", "e05//NAME" and "e05/./NAME" in turn.
std::vector<TestEntry> other_spellings(int files = 2000, int dirs = 40)
{
    const char* spellings[] = {"./e05/", "e05//", "e05/./"};
    std::vector<TestEntry> entries;
    for (int i = 5, k = 0; i < files; i += dirs, ++k)
        entries.push_back(file(spellings[k % 3] + numbered("f", i, 4), "spelt otherwise"));
    return entries;
}

void add_listed_first(std::vector<LazyCase>& cases)
{
    auto base = []() -> const std::vector<TestEntry>& {
        static const std::vector<TestEntry> entries = listed_first();
        return entries;
    };
    {
        lazy(cases, "directories first, files in no order", [=](DiffCase& c) {
            c.entries = base();
            c.err = "";
            c.status = 0;
            c.tree = model(c.before, c.entries, c.entries.size());
        });
    }
    struct Kind {
        const char* label;
        std::vector<Thing> before;
        std::vector<TestEntry> inserted;
        std::string err;
        Tree holds;
    };
    const std::vector<Kind> kinds = {
        {"a file through a link to a listed directory", {a_link("later", "e05")}, {file("later/x", "X")}, "",
         {{"e05/x", "X"}, {"lonely/", ""}}},
        {"a directory and a file through a link to a listed directory", {a_link("later", "e05")},
         {dir("later/sub"), file("later/sub/y", "Y")}, "", {{"e05/sub/y", "Y"}}},
        {"a file named as a listed directory", {}, {file("e09", "F")}, "Could not open e09 (Is a directory)\n",
         {{"e09/", ""}}},
        {"a file named as a listed directory that no entry goes in", {}, {file("lonely", "F")},
         "Could not open lonely (Is a directory)\n", {{"lonely/", ""}}},
        // A listed directory reached by other spellings of its path while it
        // may still be being made.
        {"its files again by other spellings of a listed directory", {}, other_spellings(), "", {}},
        {"listed directories below a listed directory", {},
         {dir("e03/sub"), dir("e03/sub/deeper"), file("e03/sub/deeper/z", "Z"), file("e03/sub/y", "Y")}, "",
         {{"e03/sub/deeper/z", "Z"}, {"e03/sub/y", "Y"}}},
        {"a listed directory listed again", {}, {dir("e04"), file("e04/again", "A"), dir("e04/")}, "",
         {{"e04/again", "A"}}},
        {"files of a listed directory listed again", {}, {file("e06/f0006", "again"), file("e06/f0046", "again")},
         "", {}},
    };
    for (const Kind& kind : kinds) {
        for (Where where : all_places) {
            lazy(cases, std::string("directories first, ") + kind.label + ", at the " + where_name(where), [=](DiffCase& c) {
                c.before = kind.before;
                c.entries = with_inserts(base(), {{where, kind.inserted}});
                c.err = kind.err;
                c.status = kind.err.empty() ? 0 : 255;
                c.holds = kind.holds;
                if (kind.err.empty())
                    c.holds[numbered("e", 1999 % 40, 2) + numbered("/f", 1999, 4)] = bulk_data(1999, "first");
            });
        }
    }
    // Listed directories there already, late enough in the list that the
    // planning thread has stopped asking whether each is there: whoever
    // makes them finds them, and their files are handled in order.
    struct LateKind {
        const char* label;
        std::vector<Thing> before;
        Tree holds;
    };
    const std::vector<LateKind> late_kinds = {
        {"with a file in it",
         {a_dir("e30"), a_file("e30/f0030", "old"), a_file("e30/kept", "K")},
         {{"e30/f0030", bulk_data(30, "first")}, {"e30/kept", "K"}, {"e30/f1990", bulk_data(1990, "first")}}},
        {"as a link to another", {a_link("e31", "e05")}, {}},
    };
    for (const LateKind& kind : late_kinds) {
        lazy(cases, std::string("directories first, a late one there already ") + kind.label, [=](DiffCase& c) {
            c.before = kind.before;
            c.entries = base();
            c.err = "";
            c.status = 0;
            c.holds = kind.holds;
        });
    }
    // A listed directory that cannot be made: the run stops there, and no
    // file after it is left, whichever directory it goes in.
    lazy(cases, "directories first, a file in the way of one", [=](DiffCase& c) {
        c.before = {a_file("e07", "old")};
        c.entries = base();
        c.err = "Could not create e07 (File exists)\n";
        c.status = 255;
        c.tree = model(c.before, c.entries, index_of(c.entries, dir("e07")));
    });
}

// Large files and images in directories listed just before them, which a
// worker may still be making when they are planned: they are dealt over the
// workers, not left to the directory's home. At a failure after them they
// go again, whichever worker wrote them.
void add_large_in_listed(std::vector<LazyCase>& cases)
{
    auto large = [](int i) { return std::string((1u << 20) + static_cast<unsigned>(i) * 4099, static_cast<char>('k' + i)); };
    const std::vector<TestEntry> spread = {
        dir("big"),
        dir("big/pics"),
        file("big/a", large(0)),
        file("big/pics/p0.raw", bgra_image(1024, 1024, 20)),
        file("e10/large", large(1)),
        file("big/pics/small.raw", bgra_image(40, 30, 21)),
        file("big/pics/p1.raw", bgra_image(700, 500, 22)),
        file("e11/pic.raw", bgra_image(300, 300, 23)),
        file("big/b", large(2)),
        file("big/pics/p0.bmp.txt", "beside"),
    };
    const Tree holds = {{"big/a", large(0)},
                        {"big/b", large(2)},
                        {"e10/large", large(1)},
                        {"big/pics/p0.bmp", bmp_of(bgra_image(1024, 1024, 20))},
                        {"big/pics/p1.bmp", bmp_of(bgra_image(700, 500, 22))},
                        {"big/pics/small.bmp", bmp_of(bgra_image(40, 30, 21))},
                        {"e11/pic.bmp", bmp_of(bgra_image(300, 300, 23))}};
    for (Where where : all_places) {
        lazy(cases, std::string("directories first, large files and images in listed directories at the ") +
                        where_name(where),
             [=](DiffCase& c) {
                 c.entries = with_inserts(listed_first(), {{where, spread}});
                 c.err = "";
                 c.status = 0;
                 c.tree = model(c.before, c.entries, c.entries.size());
             });
    }
    for (Where where : {Where::start, Where::middle}) {
        lazy(cases, std::string("directories first, large files and images in listed directories, then a failure, at the ") +
                        where_name(where),
             [=](DiffCase& c) {
                 std::vector<TestEntry> failing = spread;
                 failing.push_back(file("e09", "F"));
                 failing.push_back(file("big/after", large(3)));
                 failing.push_back(file("big/pics/after.raw", bgra_image(1024, 1024, 24)));
                 c.entries = with_inserts(listed_first(), {{where, failing}});
                 c.err = "Could not open e09 (Is a directory)\n";
                 c.status = 255;
                 c.tree = model(c.before, c.entries, index_of(c.entries, file("e09", "")));
                 c.absent = {"big/after", "big/pics/after.bmp"};
             });
    }
}

// Thousands of small files in one directory, which its home shares with a
// partner once they pile up: with large files and images among them, and
// failures half way that the files of both must be undone for.
void add_one_directory(std::vector<LazyCase>& cases)
{
    auto crowded = [](const std::vector<TestEntry>& middle) {
        std::vector<TestEntry> entries = {dir("crowd")};
        for (int i = 0; i < 3000; ++i) {
            if (i == 1500)
                entries.insert(entries.end(), middle.begin(), middle.end());
            entries.push_back(file(numbered("crowd/f", i, 4), bulk_data(i, "crowd")));
        }
        return entries;
    };
    const std::vector<TestEntry> mixed_in = {file("crowd/pic.raw", bgra_image(600, 600, 30)),
                                             file("crowd/big", std::string((1 << 20) + 77, 'g')),
                                             file("crowd/small.raw", bgra_image(8, 8, 31))};
    struct Kind {
        const char* label;
        std::vector<Thing> before;
        std::vector<TestEntry> middle;
        std::string err;
        TestEntry fails;
    };
    const std::vector<Kind> kinds = {
        {"", {}, {}, "", {}},
        {"with large files and images", {}, mixed_in, "", {}},
        {"a directory in the way half way", {a_dir("crowd"), a_dir("crowd/blocker")},
         {file("crowd/blocker", "X")}, "Could not open crowd/blocker (Is a directory)\n", file("crowd/blocker", "")},
        {"with large files and images, then a directory in the way", {a_dir("crowd"), a_dir("crowd/blocker")},
         [&] {
             std::vector<TestEntry> middle = mixed_in;
             middle.push_back(file("crowd/blocker", "X"));
             middle.push_back(file("crowd/after.raw", bgra_image(600, 600, 32)));
             return middle;
         }(),
         "Could not open crowd/blocker (Is a directory)\n", file("crowd/blocker", "")},
    };
    for (const Kind& kind : kinds) {
        lazy(cases, std::string("3,000 files in one directory") + (*kind.label ? ", " : "") + kind.label,
             [=](DiffCase& c) {
                 c.before = kind.before;
                 c.entries = crowded(kind.middle);
                 c.err = kind.err;
                 c.status = kind.err.empty() ? 0 : 255;
                 c.tree = model(c.before, c.entries,
                                kind.err.empty() ? c.entries.size() : index_of(c.entries, kind.fails));
             });
    }
}

std::vector<LazyCase> all_cases()
{
    std::vector<LazyCase> cases;
    add_failures_in_the_way(cases);
    add_failures_on_earlier_entries(cases);
    add_same_name_twice(cases);
    add_aliases(cases);
    add_image_names(cases);
    add_skipped_names(cases);
    add_link_replaced(cases);
    add_link_out_replaced(cases);
    add_reextract(cases);
    add_long_archives(cases);
    add_listed_first(cases);
    add_large_in_listed(cases);
    add_one_directory(cases);
    return cases;
}

// ---------------------------------------------------------------- checks

std::string shown(const std::optional<std::string>& value)
{
    if (!value)
        return "<absent>";
    std::string text = value->substr(0, 40);
    return "\"" + text + (value->size() > 40 ? "...\" (" + std::to_string(value->size()) + " bytes)" : "\"");
}

// The entries in which two trees differ, a few of them spelt out.
std::string difference(const Tree& got, const Tree& want)
{
    std::vector<std::string> lines;
    auto look = [&](const std::string& name) {
        auto g = got.find(name);
        auto w = want.find(name);
        std::optional<std::string> gv = g == got.end() ? std::nullopt : std::optional(g->second);
        std::optional<std::string> wv = w == want.end() ? std::nullopt : std::optional(w->second);
        if (gv != wv)
            lines.push_back("  " + name + ": got " + shown(gv) + ", want " + shown(wv) + "\n");
    };
    for (const auto& entry : got)
        look(entry.first);
    for (const auto& entry : want)
        if (got.find(entry.first) == got.end())
            look(entry.first);
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < 12; ++i)
        text += lines[i];
    if (lines.size() > 12)
        text += "  ... and " + std::to_string(lines.size() - 12) + " more\n";
    return text;
}

Extraction extract_case(const DiffCase& c, const ToolRunner& runner)
{
    return extract_by(runner, c.entries, [&](const std::string& folder) {
        lay_out(folder, c.before);
        if (!c.previous.empty()) {
            TempDir elsewhere;
            if (write_archive(elsewhere / "previous.arc", c.previous) != 0)
                ADD_FAILURE() << "cannot write the earlier archive";
            RunResult earlier = run_tool(TARVOK_BINARY, {elsewhere / "previous.arc"}, folder);
            EXPECT_EQ(earlier.status, c.previous_status) << earlier.err;
        }
    });
}

std::string test_name(std::string label)
{
    for (char& ch : label)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return label;
}

// What gtest prints for a case: its label, not its bytes.
void PrintTo(const LazyCase& c, std::ostream* out)
{
    *out << c.label;
}

class ParallelOutcome : public testing::TestWithParam<LazyCase> {};

TEST_P(ParallelOutcome, SameAsOneAfterAnother)
{
    const DiffCase c = GetParam().make();
    const Extraction reference = extract_case(c, [](const std::string& folder) { return run_in_process(folder, 0); });
    {
        SCOPED_TRACE("one after another");
        if (c.err) {
            EXPECT_EQ(reference.result.err, *c.err);
        }
        if (c.status) {
            EXPECT_EQ(reference.result.status, *c.status);
        }
        EXPECT_EQ(reference.result.out, "");
        if (c.tree) {
            EXPECT_EQ(difference(reference.tree, *c.tree), "");
        }
        for (const auto& [name, contents] : c.holds) {
            auto found = reference.tree.find(name);
            const std::optional<std::string> got =
                found == reference.tree.end() ? std::nullopt : std::optional(found->second);
            EXPECT_TRUE(got == contents) << name << ": got " << shown(got) << ", want " << shown(contents);
        }
        for (const std::string& name : c.absent)
            EXPECT_EQ(reference.tree.count(name), 0u) << name << " is there";
    }
    for (const Mode& mode : parallel_modes()) {
        SCOPED_TRACE(mode.name);
        const Extraction got = extract_case(c, mode.runner);
        EXPECT_EQ(got.result.err, reference.result.err);
        EXPECT_EQ(got.result.status, reference.result.status);
        EXPECT_EQ(got.result.out, reference.result.out);
        EXPECT_EQ(difference(got.tree, reference.tree), "");
        EXPECT_EQ(difference(got.outside, reference.outside), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelOutcome, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<LazyCase>& param_info) {
                             return numbered("c", static_cast<int>(param_info.index), 2) + "_" +
                                    test_name(param_info.param.label);
                         });

// ---------------------------------------------------------------- resources

std::size_t count_entries(const char* directory)
{
    std::vector<std::string> names;
    if (list_directory(directory, names) != 0)
        ADD_FAILURE() << "cannot list " << directory;
    return names.size();
}

// Threads of this process. A thread that has been joined may still be
// listed for a moment while the kernel finishes its exit, so the count is
// taken again until it comes down to expected; a thread left running never
// does, and after a generous while the count is returned as it is.
std::size_t settled_threads(std::size_t expected)
{
    std::size_t count = count_entries("/proc/self/task");
    for (int attempt = 0; attempt < 500 && count > expected; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = count_entries("/proc/self/task");
    }
    return count;
}

TEST(ParallelResources, NoDescriptorOrThreadOutlivesARun)
{
    struct Run {
        const char* label;
        std::vector<TestEntry> entries;
        std::vector<Thing> before;
        int status;
        bool twice;   // measured on the second run, over what the first left
    };
    std::vector<TestEntry> through;
    for (int i = 0; i < 100; ++i)
        through.push_back(file(numbered("lnk/a", i, 2), "A"));
    const std::vector<Run> runs = {
        {"complete", bulk(), {}, 0, false},
        {"failed in the middle", with_inserts(bulk(), {{Where::middle, {file("d07/blocker", "X")}}}),
         {a_dir("d07"), a_dir("d07/blocker")}, 255, false},
        {"link replaced, then failed",
         with_inserts(bulk(), {{Where::start, through}, {Where::middle, {file("lnk", "L"), file("lnk/b", "B")}}}),
         {a_dir("sub"), a_link("lnk", "sub")}, 255, false},
        {"over its own earlier output", bulk(), {}, 0, true},
    };
    // A sanitizer's runtime starts a thread of its own along with the
    // process's first; let that happen before anything is counted.
    std::thread([] {}).join();
    for (int workers : {4, 16}) {
        for (const Run& r : runs) {
            SCOPED_TRACE(std::string(r.label) + ", " + std::to_string(workers) + " workers");
            TempDir temp;
            const std::string folder = temp / "out";
            ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
            ASSERT_EQ(write_archive(temp / "in.arc", r.entries), 0);
            lay_out(folder, r.before);
            if (r.twice) {
                ASSERT_EQ(run_in_process(folder, workers).status, r.status);
            }
            const std::size_t descriptors = count_entries("/proc/self/fd");
            const std::size_t threads = count_entries("/proc/self/task");
            const RunResult result = run_in_process(folder, workers);
            EXPECT_EQ(result.status, r.status) << result.err;
            EXPECT_EQ(count_entries("/proc/self/fd"), descriptors) << "descriptors left open";
            EXPECT_EQ(settled_threads(threads), threads) << "threads left behind";
        }
    }
}


// ---------------------------------------------------------------- choice

TEST(ParallelChoice, WorkersSuitTheArchiveTheProcessorsAndTheFileSystem)
{
    using sys::FileSystemKind;
    struct Case {
        std::uint64_t entries;
        std::uint64_t directories;
        std::uint64_t bytes;
        unsigned cpus;
        FileSystemKind file_system;
        unsigned workers;
    };
    const std::uint64_t many = 30300;
    const std::uint64_t mib = 1 << 20;
    const Case cases[] = {
        {many, 300, 135 * mib, 1, FileSystemKind::ext4, 0},      // one processor: the calling thread alone
        {10, 1, 1000, 15, FileSystemKind::ext4, 0},              // a handful of small entries
        {10, 0, 640 * mib, 15, FileSystemKind::ext4, 10},        // few large files: one worker each
        {many, 300, 135 * mib, 2, FileSystemKind::ext4, 2},
        {many, 300, 135 * mib, 15, FileSystemKind::ext4, 15},
        {many, 300, 135 * mib, 64, FileSystemKind::ext4, 16},    // the cap
        {many, 300, 135 * mib, 15, FileSystemKind::tmpfs, 15},
        {many, 300, 135 * mib, 15, FileSystemKind::other, 15},
        {many, 300, 135 * mib, 15, FileSystemKind::xfs, 8},
        {many, 300, 135 * mib, 4, FileSystemKind::xfs, 4},
        {many, 300, 135 * mib, 15, FileSystemKind::btrfs, 2},
        {many, 300, 135 * mib, 1, FileSystemKind::btrfs, 0},
        // Small files: two workers a directory at most (each directory
        // entry's, and the folder's own).
        {100001, 1, 100 * mib, 15, FileSystemKind::ext4, 4},
        {100000, 0, 100 * mib, 15, FileSystemKind::ext4, 2},     // in the folder itself
        {30004, 4, 135 * mib, 15, FileSystemKind::ext4, 10},
        {100001, 1, 100 * mib, 15, FileSystemKind::xfs, 2},      // xfs: one a directory
        {100000, 0, 100 * mib, 15, FileSystemKind::xfs, 0},      // one directory on xfs: the calling thread
        {100000, 0, 100 * mib, 2, FileSystemKind::ext4, 2},
        {34, 4, 60 * mib, 15, FileSystemKind::ext4, 15},         // large files, whatever the directories
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries, " + std::to_string(c.directories) + " directories, " +
                     std::to_string(c.bytes) + " bytes, " + std::to_string(c.cpus) + " CPUs, file system " +
                     std::to_string(static_cast<int>(c.file_system)));
        EXPECT_EQ(choose_workers(c.entries, c.directories, c.bytes, c.cpus, c.file_system), c.workers);
    }
}

}  // namespace
