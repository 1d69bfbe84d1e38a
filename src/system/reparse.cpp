/*
 * Tells from Windows attributes and reparse data whether a name is a link and where it leads. The
 * target is decoded only once the tag, the lengths and the relative flag have passed, since each
 * check bounds the reads after it. A failed check returns "/" rather than a partial target.
 */
#include "system/reparse.h"

#include "base/byte_order.h"
#include "system/utf8.h"

#include <algorithm>

namespace {

constexpr std::uint32_t tag_symlink = 0xA000000C;
constexpr std::uint32_t symlink_relative = 1;

// Layout of a symbolic link's reparse data: tag, data length, reserved,
// then offsets and lengths (in bytes) of the substitute and print names
// within the path buffer, flags, and the path buffer itself.
constexpr std::size_t tag_at = 0;
constexpr std::size_t data_length_at = 4;
constexpr std::size_t substitute_offset_at = 8;
constexpr std::size_t substitute_length_at = 10;
constexpr std::size_t flags_at = 16;
constexpr std::size_t path_buffer_at = 20;
constexpr std::size_t header_size = 8;

}  // namespace

bool reparse_tag_is_link(std::uint32_t tag)
{
    return (tag & 0x20000000u) != 0;   // the tag's name-surrogate bit
}

sys::NodeKind node_kind_from_attributes(std::uint32_t attributes, std::optional<std::uint32_t> tag)
{
    // Attributes 0x410 without a tag give a link; with a tag lacking the surrogate bit they give a
    // directory.
    if ((attributes & attribute_reparse_point) != 0 && (!tag || reparse_tag_is_link(*tag)))
        return sys::NodeKind::link;
    return (attributes & attribute_directory) != 0 ? sys::NodeKind::directory : sys::NodeKind::regular;
}

std::string reparse_link_target(std::span<const std::uint8_t> bytes)
{
    const std::string outside = "/";
    if (bytes.size() < path_buffer_at || get_u32(bytes.data() + tag_at) != tag_symlink)
        return outside;
    const std::uint64_t data_length = get_u16(bytes.data() + data_length_at);
    // The stored length leaves out the 8 header bytes, so it must be at least 12 for the fixed
    // fields to fit.
    if (header_size + data_length > bytes.size() || header_size + data_length < path_buffer_at)
        return outside;
    if ((get_u32(bytes.data() + flags_at) & symlink_relative) == 0)
        return outside;
    const std::uint64_t offset = get_u16(bytes.data() + substitute_offset_at);
    const std::uint64_t length = get_u16(bytes.data() + substitute_length_at);
    // UTF-16 units take two bytes, so an odd length is refused. With a data length of 32 the data
    // end at 40: offset 4 and length 16 just fit, as 20 + 4 + 16 is 40.
    if (length == 0 || length % 2 != 0 || path_buffer_at + offset + length > header_size + data_length)
        return outside;
    std::u16string text(static_cast<std::size_t>(length / 2), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(get_u16(bytes.data() + path_buffer_at + offset + 2 * i));
    std::string target;
    if (utf16_to_utf8(text, target) != 0 || target.find(':') != std::string::npos)
        return outside;
    std::replace(target.begin(), target.end(), '\\', '/');
    return target;
}
