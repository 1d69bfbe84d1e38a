/*
 * Turns a stored name into two spellings of one path, for messages and for the file system, and
 * takes paths apart. Separators are swapped byte for byte, so both spellings share one length and
 * an offset found in one holds in the other. An EntryPath must be filled by set_entry_path before
 * rewrite_extension, which relies on its length.
 */
#include "paths/path_text.h"

#include "paths/extension.h"

#include <cstring>

std::string_view path_part(std::string_view stored_name)
{
    std::size_t zero = stored_name.find('\0');
    return zero == std::string_view::npos ? stored_name : stored_name.substr(0, zero);
}

void set_entry_path(EntryPath& path, std::string_view name)
{
    std::size_t length = name.size() < path_capacity ? name.size() : path_capacity - 1;
    if (length > 0)  // an empty view may carry no pointer at all
        std::memcpy(path.shown, name.data(), length);
    path.shown[length] = '\0';
    for (std::size_t i = 0; i < length; ++i)
        path.system[i] = path.shown[i] == '\\' ? '/' : path.shown[i];
    path.system[length] = '\0';
    path.length = length;
}

int rewrite_extension(EntryPath& path)
{
    const std::size_t stem = extension_position(std::string_view(path.shown, path.length));
    // The sum must stay below 1024 to leave room for the zero: a stem of 1019 fits, 1020 does not.
    if (stem + bmp_extension.size() >= path_capacity)
        return -1;
    std::memcpy(path.shown + stem, bmp_extension.data(), bmp_extension.size());
    std::memcpy(path.system + stem, bmp_extension.data(), bmp_extension.size());
    path.length = stem + bmp_extension.size();
    path.shown[path.length] = '\0';
    path.system[path.length] = '\0';
    return 0;
}

PathSplit split_path(std::string_view system)
{
    PathSplit split;
    std::size_t end = system.size();
    while (end > 0 && system[end - 1] == '/')
        --end;
    split.trailing_separator = end < system.size();
    // Searching back from end - 1 passes over trailing separators: "a/b//" has end 3 and gives "a"
    // and "b". At end 0 the subtraction would wrap.
    const std::size_t slash = end == 0 ? std::string_view::npos : system.rfind('/', end - 1);
    if (slash == std::string_view::npos) {
        split.name = system.substr(0, end);
    } else {
        split.parent = system.substr(0, slash);
        split.name = system.substr(slash + 1, end - slash - 1);
    }
    return split;
}

std::string printable_name(std::string_view name)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(name.size());
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 0xf];
        } else {
            text += c;
        }
    }
    return text;
}
