#pragma once

// What the whole-run target puts in the extraction folder before the run,
// shared by the target (which decodes it) and the corpus generator (which
// encodes it). An input of the target is
//
//   byte 0        bit 0: the run resolves paths by the walk (else the kernel);
//                 bits 1-3: the number of layout items, 0 to 7;
//                 bits 4-6: the worker threads of the parallel run, less one
//                 (1 to 8; the other run handles the entries one after
//                 another on the calling thread)
//   2 per item    what to make (a byte, modulo the number of kinds) and under
//                 which name (a byte, modulo the number of names)
//   the rest      the archive
//
// The names are few and short, so that the fuzzer's entries meet them. An
// item's missing parent directories are made as plain directories first; an
// item whose name is taken, or whose parent is something else than a plain
// directory of the layout, is left out. Outside the folder, in its parent,
// there are always a directory "out" (holding a file "f" and a directory
// "d"), a file "secret" and a file "shared" that the hard-link items link to.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace layout {

enum class Kind : std::uint8_t {
    directory,
    file,
    outside_hard_link,   // another name of the parent's "shared"
    inside_hard_link,    // another name of the layout's file "f" (left out without one)
    pipe,
    link_self,           // "."
    link_d,              // "d", relative to the link's directory
    link_f,              // "f"
    link_l,              // "l"
    link_m,              // "m"
    link_missing,        // "missing", never made
    link_loop,           // the link's own name
    link_up_out,         // "../out": the parent's "out" from the folder itself
    link_up_up_out,      // "../../out": the parent's "out" from a directory of the folder
    link_up_secret,      // "../secret"
    link_absolute_out,   // the absolute path of the parent's "out"
    link_absolute_secret,
    link_absolute_folder,   // the absolute path of the folder itself
    count
};

inline constexpr std::size_t kind_count = static_cast<std::size_t>(Kind::count);

inline constexpr std::string_view names[] = {
    "a", "b", "d", "f", "l", "m", "x", "a/b", "a/f", "a/l", "d/d", "d/f", "d/l", "pic.bmp", "out", "l/x",
};
inline constexpr std::size_t name_count = sizeof names / sizeof names[0];

inline constexpr std::size_t max_items = 7;
inline constexpr unsigned max_workers = 8;

struct Item {
    Kind kind = Kind::directory;
    std::string_view name;
};

struct Input {
    bool walk = false;
    unsigned workers = 1;   // of the parallel run, 1 to max_workers
    std::vector<Item> items;
    const std::uint8_t* archive = nullptr;
    std::size_t archive_size = 0;
};

// Splits an input into its layout and its archive. Items cut off by the end
// of the input are dropped.
inline Input decode(const std::uint8_t* data, std::size_t size)
{
    Input input;
    std::size_t at = 0;
    if (size > 0) {
        input.walk = (data[0] & 1) != 0;
        input.workers = 1 + ((data[0] >> 4) & 7u);
        std::size_t wanted = (data[0] >> 1) & 7;
        at = 1;
        for (; wanted > 0 && at + 2 <= size; --wanted, at += 2)
            input.items.push_back(Item{static_cast<Kind>(data[at] % kind_count), names[data[at + 1] % name_count]});
    }
    input.archive = data + at;
    input.archive_size = size - at;
    return input;
}

// The leading bytes that select walk, items and workers (1 to max_workers);
// a name must be one of names.
inline std::string encode(bool walk, const std::vector<Item>& items, unsigned workers)
{
    const unsigned head = (walk ? 1u : 0u) | static_cast<unsigned>(items.size() & 7) << 1 | ((workers - 1) & 7u) << 4;
    std::string bytes(1, static_cast<char>(head));
    for (const Item& item : items) {
        std::size_t index = 0;
        while (index < name_count && names[index] != item.name)
            ++index;
        bytes.push_back(static_cast<char>(item.kind));
        bytes.push_back(static_cast<char>(index));
    }
    return bytes;
}

// The target of a link item of the given kind and name, given the absolute
// paths of the folder's parent and of the folder.
inline std::string link_target(Kind kind, std::string_view name, const std::string& parent, const std::string& folder)
{
    switch (kind) {
    case Kind::link_self: return ".";
    case Kind::link_d: return "d";
    case Kind::link_f: return "f";
    case Kind::link_l: return "l";
    case Kind::link_m: return "m";
    case Kind::link_missing: return "missing";
    case Kind::link_loop: {
        const std::size_t slash = name.rfind('/');
        return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
    }
    case Kind::link_up_out: return "../out";
    case Kind::link_up_up_out: return "../../out";
    case Kind::link_up_secret: return "../secret";
    case Kind::link_absolute_out: return parent + "/out";
    case Kind::link_absolute_secret: return parent + "/secret";
    case Kind::link_absolute_folder: return folder;
    default: return {};
    }
}

inline bool is_link(Kind kind)
{
    return kind >= Kind::link_self && kind < Kind::count;
}

}  // namespace layout
