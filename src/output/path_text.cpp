#include "output/path_text.h"

#include <cstring>

std::string_view path_part(std::string_view stored_name)
{
    std::size_t zero = stored_name.find('\0');
    return zero == std::string_view::npos ? stored_name : stored_name.substr(0, zero);
}

void set_entry_path(EntryPath& path, std::string_view name)
{
    // One byte stays free for the terminating zero, so a longer name would be cut to 1023 bytes.
    std::size_t length = name.size() < path_capacity ? name.size() : path_capacity - 1;
    if (length > 0)  // an empty view may carry no pointer at all
        std::memcpy(path.shown, name.data(), length);
    path.shown[length] = '\0';
    for (std::size_t i = 0; i < length; ++i)
        path.system[i] = path.shown[i] == '\\' ? '/' : path.shown[i];
    path.system[length] = '\0';
    path.length = length;
}

std::string printable_name(std::string_view name)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(name.size());
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and UTF-8 names would
        // be escaped.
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
