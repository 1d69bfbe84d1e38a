#pragma once

// Independent models of what the extractor must do, written from the archive,
// image and folder rules rather than from the code under test, and the check
// macro the fuzz targets use. A violated property prints what failed and aborts,
// which libFuzzer and the replay driver both report as a failure.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#define FUZZ_REQUIRE(condition)                                                                  \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

// Writes all size bytes of data to fd, aborting if the file system refuses.
inline void write_all(int fd, const std::uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t put = ::write(fd, data + done, size - done);
        FUZZ_REQUIRE(put > 0);
        done += static_cast<std::size_t>(put);
    }
}

namespace oracle {

inline std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8);
}

// One entry of a well-formed index.
struct Entry {
    std::string name;            // stored bytes, zero bytes included
    std::uint32_t size = 0;
    std::uint64_t data_offset = 0;
};

struct Archive {
    bool valid = false;
    std::uint32_t bad_entry = 0;   // 1-based entry named by the first broken rule, 0 if none
    std::uint64_t index_offset = 0;
    std::uint64_t index_size = 0;
    std::vector<Entry> entries;
};

// Decides whether the bytes are a well-formed archive: header inside the
// file, index inside the file and after the data, records and names inside
// the index, all data between the header and the index.
inline Archive model_archive(const std::uint8_t* file, std::size_t size)
{
    Archive archive;
    if (size < 16)
        return archive;
    const std::uint64_t offset = le32(file + 8);
    if (offset < 16 || offset + 32 > size)
        return archive;
    const std::uint64_t index_size = le32(file + offset + 8);
    const std::uint64_t count = le32(file + offset + 24);
    if (index_size < 32 || offset + index_size > size || count * 32 > index_size - 32)
        return archive;
    archive.index_offset = offset;
    archive.index_size = index_size;
    const std::uint64_t index_end = offset + index_size;
    std::uint64_t name_at = offset + 32 + count * 32;
    std::uint64_t data_at = 16;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t number = static_cast<std::uint32_t>(i + 1);
        if (name_at + 2 > index_end) {
            archive.bad_entry = number;
            return archive;
        }
        const std::uint64_t length = le16(file + name_at);
        if (name_at + 2 + length > index_end) {
            archive.bad_entry = number;
            return archive;
        }
        Entry entry;
        entry.name.assign(reinterpret_cast<const char*>(file + name_at + 2), static_cast<std::size_t>(length));
        entry.size = le32(file + offset + 32 + i * 32 + 16);
        entry.data_offset = data_at;
        data_at += entry.size;
        if (data_at > offset) {
            archive.bad_entry = number;
            return archive;
        }
        name_at += 2 + length;
        archive.entries.push_back(std::move(entry));
    }
    archive.valid = true;
    return archive;
}

enum class PathKind { safe, absolute, drive_letter, dot_dot, too_long };

inline bool separator(char c)
{
    return c == '/' || c == '\\';
}

// The components of a path split at both separators, empty ones included.
inline std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || separator(path[i])) {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// How a path (a stored name up to its first zero byte) must be judged; the
// first rule that applies wins, in the order absolute, drive, "..", length.
inline PathKind model_path(std::string_view path)
{
    if (!path.empty() && separator(path[0]))
        return PathKind::absolute;
    if (path.size() >= 2 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
        path[1] == ':')
        return PathKind::drive_letter;
    for (std::string_view part : components(path))
        if (part == "..")
            return PathKind::dot_dot;
    if (path.size() >= 1024)
        return PathKind::too_long;
    return PathKind::safe;
}

// The name with ".bmp" in place of the final component's extension (or
// appended when the final component has no '.').
inline std::string model_bmp_name(std::string_view path)
{
    std::size_t component = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (separator(path[i]))
            component = i + 1;
    std::size_t stem = path.size();
    for (std::size_t i = component; i < path.size(); ++i)
        if (path[i] == '.')
            stem = i;
    return std::string(path.substr(0, stem)) + ".bmp";
}

// The BMP an entry's data must become, or an empty string when the data are
// written as stored: tagged "BGRA", at least 16 bytes, width and height below
// 2^31, pixel area exactly width x height x 4, and a size the BMP's u32 file
// size field can hold.
inline std::string model_bmp(const std::uint8_t* data, std::size_t size)
{
    if (size < 16 || data[0] != 'B' || data[1] != 'G' || data[2] != 'R' || data[3] != 'A')
        return {};
    const std::uint64_t width = le32(data + 8);
    const std::uint64_t height = le32(data + 12);
    if (width >= 0x80000000u || height >= 0x80000000u)
        return {};
    // width * height < 2^62: no wrap-around in 64 bits.
    if (width * height * 4 != size - 16 || size + 38 > 0xffffffffu)
        return {};
    std::string bmp(size + 38, '\0');
    auto put32 = [&bmp](std::size_t at, std::uint64_t value) {
        for (std::size_t i = 0; i < 4; ++i)
            bmp[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, size + 38);
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    put32(22, height);
    bmp[26] = 1;
    bmp[28] = 32;
    const std::size_t row = static_cast<std::size_t>(width * 4);
    for (std::size_t r = 0; row > 0 && r < height; ++r)
        bmp.replace(54 + (static_cast<std::size_t>(height) - 1 - r) * row, row,
                    reinterpret_cast<const char*>(data + 16 + r * row), row);
    return bmp;
}

// A file entry's output: its name and bytes after any conversion. name is
// the stored name up to its first zero byte, or its ".bmp" form.
inline void model_output(const std::uint8_t* archive, const Entry& entry, std::string& name, std::string& bytes)
{
    const std::uint8_t* start = archive + entry.data_offset;
    const std::string_view path = std::string_view(entry.name).substr(0, entry.name.find('\0'));
    std::string bmp = model_bmp(start, entry.size);
    if (bmp.empty()) {
        name = std::string(path);
        bytes.assign(reinterpret_cast<const char*>(start), entry.size);
    } else {
        name = model_bmp_name(path);
        bytes = std::move(bmp);
    }
}

// The text a message shows for a name: bytes below 0x20 and 0x7F as \xNN.
inline std::string model_shown(std::string_view name)
{
    std::string text;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            text += "\\x";
            text += hex[byte >> 4];
            text += hex[byte & 15];
        } else {
            text += c;
        }
    }
    return text;
}

// The extraction folder as inodes: directories, regular files, symbolic links
// and named pipes. nodes[0] is the folder itself. A file's links count every
// name it has, names outside the folder included.
struct Node {
    enum Kind { directory, file, link, pipe };
    Kind kind = directory;
    unsigned mode = 0;                              // permission bits
    unsigned links = 1;
    std::string bytes;                              // a file's contents
    std::string target;                             // a link's target
    std::map<std::string, std::size_t> children;    // a directory's names
};

struct Folder {
    std::vector<Node> nodes{Node{}};
};

// The number of links one lookup follows before it gives up.
constexpr int model_max_links = 40;
// The longest name of one component the file system takes.
constexpr std::size_t model_name_max = 255;

// Looks a directory up from the folder: components between '/', empty ones
// and "." ignored, ".." back to the directory the lookup came from. A link
// is followed from the directory that holds it. Leaving the folder (an
// absolute link, ".." at the folder itself) gives EXDEV wherever it happens;
// otherwise the first component that fails decides: ENAMETOOLONG, ENOENT,
// ENOTDIR for something that is no directory, ELOOP past 40 links. Returns
// 0 and the node, or the error.
inline int model_lookup(const Folder& folder, std::string_view path, std::size_t& found)
{
    std::vector<std::size_t> entered{0};
    std::string pending(path);
    std::size_t at = 0;
    int links = 0;
    while (at < pending.size()) {
        std::size_t end = pending.find('/', at);
        if (end == std::string::npos)
            end = pending.size();
        const std::string component = pending.substr(at, end - at);
        at = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (entered.size() == 1)
                return EXDEV;
            entered.pop_back();
            continue;
        }
        if (component.size() > model_name_max)
            return ENAMETOOLONG;
        const Node& here = folder.nodes[entered.back()];
        const auto child = here.children.find(component);
        if (child == here.children.end())
            return ENOENT;
        const Node& next = folder.nodes[child->second];
        if (next.kind == Node::directory) {
            entered.push_back(child->second);
            continue;
        }
        if (next.kind != Node::link)
            return ENOTDIR;
        if (++links > model_max_links)
            return ELOOP;
        if (!next.target.empty() && next.target[0] == '/')
            return EXDEV;
        pending = next.target + "/" + (at < pending.size() ? pending.substr(at) : std::string());
        at = 0;
    }
    found = entered.back();
    return 0;
}

// One whole run's outcome: the messages, one per line without the newline,
// and the status.
struct RunOutcome {
    std::vector<std::string> messages;
    int status = 0;
};

inline std::string model_system_path(std::string_view shown)
{
    std::string path(shown);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// A directory entry: every missing directory on the path is made (mode 0777
// less the umask), each inside the one before it as the lookup finds it. The
// entry leads outside (1) when any directory on the way, the last included,
// is reached through a link that leaves the folder; nothing is made then,
// since a directory just made holds no link. Otherwise the path must be a
// directory afterwards (0); if it is not, the reason (-1, error) is why its
// parent could not be reached, or why making it failed, or else that the
// name exists as something else.
inline int model_directory(Folder& folder, std::string_view path, unsigned umask, int& error)
{
    int parent_error = 0;
    std::size_t parent = 0;
    int made_error = 0;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string component(path.substr(start, end - start));
        start = end + 1;
        if (component.empty())
            continue;
        made_error = parent_error;
        if (parent_error == 0) {
            if (component.size() > model_name_max) {
                made_error = ENAMETOOLONG;
            } else if (component != "." && folder.nodes[parent].children.count(component) == 0) {
                Node made;
                made.kind = Node::directory;
                made.mode = 0777 & ~umask;
                folder.nodes.push_back(made);
                folder.nodes[parent].children[component] = folder.nodes.size() - 1;
            }
        }
        parent_error = model_lookup(folder, path.substr(0, end), parent);
        if (parent_error == EXDEV)
            return 1;
    }
    if (parent_error == 0)
        return 0;
    error = made_error != 0 ? made_error : EEXIST;
    return -1;
}

// Writes bytes under name in the directory node: a new file (mode 0666 less
// the umask) where nothing has the name; a regular file with one link is
// written over (its mode kept); a link, a pipe or a file with other links
// gives way to a new file, and the other names of that file keep what they
// hold. Returns 0 or the error: ENOENT for an empty name, ENAMETOOLONG,
// EISDIR for a directory ("." included).
inline int model_write(Folder& folder, std::size_t directory, const std::string& name, const std::string& bytes,
                       unsigned umask)
{
    if (name.empty())
        return ENOENT;
    if (name.size() > model_name_max)
        return ENAMETOOLONG;
    if (name == ".")
        return EISDIR;
    const auto existing = folder.nodes[directory].children.find(name);
    if (existing != folder.nodes[directory].children.end()) {
        Node& old = folder.nodes[existing->second];
        if (old.kind == Node::directory)
            return EISDIR;
        if (old.kind == Node::file && old.links == 1) {
            old.bytes = bytes;
            return 0;
        }
        if (old.kind == Node::file)
            --old.links;
    }
    Node made;
    made.kind = Node::file;
    made.mode = 0666 & ~umask;
    made.bytes = bytes;
    folder.nodes.push_back(made);
    folder.nodes[directory].children[name] = folder.nodes.size() - 1;
    return 0;
}

// A whole run over a well-formed archive, entry by entry, changing folder as
// the run must: refused names and entries that lead outside through a link
// are reported and skipped (status -1 at the end); the first other failure
// is reported and ends the run.
inline RunOutcome model_run(Folder& folder, const std::uint8_t* file, const Archive& archive, unsigned umask)
{
    RunOutcome outcome;
    auto say = [&outcome](const char* what, std::string_view name, std::string_view why) {
        outcome.messages.push_back(std::string(what) + " " + model_shown(name) + " (" + std::string(why) + ")");
    };
    auto stop = [&](const char* what, std::string_view name, int error) {
        say(what, name, std::strerror(error));
        outcome.status = -1;
        return outcome;
    };
    for (const Entry& entry : archive.entries) {
        const std::string_view path = std::string_view(entry.name).substr(0, entry.name.find('\0'));
        const PathKind kind = model_path(path);
        if (kind != PathKind::safe) {
            say("Skipping", path, kind == PathKind::too_long ? "name too long" : "unsafe path");
            outcome.status = -1;
            continue;
        }
        if (entry.size == 0) {
            int error = 0;
            const int made = path.empty() ? 0 : model_directory(folder, model_system_path(path), umask, error);
            if (made > 0) {
                say("Skipping", path, "leads outside through a link");
                outcome.status = -1;
            } else if (made < 0) {
                return stop("Could not create", path, error);
            }
            continue;
        }
        std::string name, bytes;
        model_output(file, entry, name, bytes);
        if (name.size() >= 1024) {
            say("Skipping", path, "name too long");
            outcome.status = -1;
            continue;
        }
        // The file goes in the directory before its last component;
        // separators at the end make the name one of a directory.
        std::string system = model_system_path(name);
        std::size_t end = system.size();
        while (end > 0 && system[end - 1] == '/')
            --end;
        const bool trailing = end < system.size();
        const std::size_t slash = end == 0 ? std::string::npos : system.rfind('/', end - 1);
        const std::string parent_path = slash == std::string::npos ? std::string() : system.substr(0, slash);
        const std::string last = system.substr(slash == std::string::npos ? 0 : slash + 1,
                                               end - (slash == std::string::npos ? 0 : slash + 1));
        std::size_t parent = 0;
        const int error = model_lookup(folder, parent_path, parent);
        if (error == EXDEV) {
            say("Skipping", name, "leads outside through a link");
            outcome.status = -1;
            continue;
        }
        if (error != 0)
            return stop("Could not open", name, error);
        if (trailing)
            return stop("Could not open", name, EISDIR);
        if (int written = model_write(folder, parent, last, bytes, umask); written != 0)
            return stop("Could not open", name, written);
    }
    return outcome;
}

}  // namespace oracle
