/*
 * Checks how Windows reparse data and file attributes are turned into link targets and node kinds,
 * using bytes built in memory instead of real links. put16 and put32 write little-endian numbers,
 * and link_data joins them into a whole buffer that the first test hands to reparse_link_target,
 * partly after damaging it. Data that yields no usable relative target must give "/", an absolute
 * path. The other two tests pass tags and attributes directly.
 */
#include "system/reparse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, so 0x1234 becomes 34 12; bits above the sixteenth are dropped by the casts.
void put16(Bytes& out, std::uint32_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& out, std::uint32_t value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// Reparse data as Windows returns it for a symbolic link (or, with another
// tag, for a junction, which has no flags word): the substitute name first
// in the path buffer, the print name after it.
Bytes link_data(std::uint32_t tag, const std::u16string& substitute, std::uint32_t flags)
{
    const std::u16string print = substitute;
    Bytes path;
    for (char16_t unit : substitute + print)
        put16(path, unit);
    Bytes out;
    put32(out, tag);
    // This length leaves out the 8 bytes of tag, length and reserved word. The 12 stands for four
    // 16-bit name fields and the 32-bit flags. For "sub" the two names take 6 bytes each, giving
    // 24 here and 32 bytes in all.
    put16(out, static_cast<std::uint32_t>(12 + path.size()));
    put16(out, 0);
    // Name offsets count from the start of the path buffer, so the substitute name is at 0 and the
    // print name begins where it ends. Sizes are doubled because they are in bytes, two for each
    // UTF-16 unit.
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(substitute.size() * 2));
    put16(out, static_cast<std::uint32_t>(substitute.size() * 2));
    put16(out, static_cast<std::uint32_t>(print.size() * 2));
    put32(out, flags);
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

constexpr std::uint32_t symlink_tag = 0xA000000C;
constexpr std::uint32_t mount_point_tag = 0xA0000003;
constexpr std::uint32_t relative = 1;

}  // namespace

TEST(ReparseLinkTarget, OnlyRelativeSymbolicLinksLeadSomewhereInside)
{
    struct Case {
        const char* what;
        Bytes data;
        std::string target;
    };
    // The lost byte belongs to the print name. The substitute name is still whole, yet the data is
    // refused because it is shorter than its length field says.
    Bytes truncated = link_data(symlink_tag, u"sub", relative);
    truncated.pop_back();
    Bytes overstated = link_data(symlink_tag, u"sub", relative);
    // Index 10 is the low byte of the substitute name's length, which was 6; the path buffer holds
    // just 12 bytes.
    overstated[10] = 200;   // substitute name longer than the data
    // The relative flag alone is not enough: "C:x" and "a:s" carry it and still give "/" for their
    // colon. A rooted target keeps its name but also its leading slash, so it stays absolute. A
    // lone surrogate has no valid UTF-8 form.
    const std::vector<Case> cases = {
        {"relative link", link_data(symlink_tag, u"sub", relative), "sub"},
        {"backslashes become slashes", link_data(symlink_tag, u"..\\a\\b", relative), "../a/b"},
        {"non-ASCII name as UTF-8", link_data(symlink_tag, u"caf\x00e9", relative), "caf\xc3\xa9"},
        {"absolute link", link_data(symlink_tag, u"\\??\\C:\\x", 0), "/"},
        {"relative flag on a rooted target", link_data(symlink_tag, u"\\Windows", relative), "/Windows"},
        {"drive-relative target", link_data(symlink_tag, u"C:x", relative), "/"},
        {"stream in the target", link_data(symlink_tag, u"a:s", relative), "/"},
        {"junction", link_data(mount_point_tag, u"\\??\\C:\\sub", relative), "/"},
        {"unknown tag", link_data(0x8000001B, u"sub", relative), "/"},
        {"lone surrogate", link_data(symlink_tag, u"a\xd800", relative), "/"},
        {"empty target", link_data(symlink_tag, u"", relative), "/"},
        {"data cut short", truncated, "/"},
        {"name past the data", overstated, "/"},
        {"nothing at all", Bytes{}, "/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reparse_link_target(c.data), c.target) << c.what;
}

TEST(ReparseTagIsLink, NameSurrogatesOnly)
{
    // In Windows tags, bit 0x20000000 marks a name surrogate, something that stands for another
    // file. A tag starting with 0xA has it; one starting with 0x9 or 0x8 does not.
    EXPECT_TRUE(reparse_tag_is_link(symlink_tag));
    EXPECT_TRUE(reparse_tag_is_link(mount_point_tag));
    EXPECT_FALSE(reparse_tag_is_link(0x9000001A));   // cloud files placeholder
    EXPECT_FALSE(reparse_tag_is_link(0x80000013));   // deduplicated file
}

TEST(NodeKindFromAttributes, ReparsePointsThatCannotBeIdentifiedAreLinks)
{
    constexpr std::uint32_t plain = 0x20;   // FILE_ATTRIBUTE_ARCHIVE
    constexpr std::uint32_t folder = attribute_directory;
    constexpr std::uint32_t reparse = attribute_reparse_point;
    constexpr std::uint32_t cloud_tag = 0x9000001A;
    struct Case {
        const char* what;
        std::uint32_t attributes;
        std::optional<std::uint32_t> tag;
        sys::NodeKind kind;
    };
    // Without the reparse attribute no tag is needed. With it, a link tag outweighs the directory
    // attribute, while a cloud tag leaves that attribute to decide. A missing tag counts as a
    // link, so an unidentified reparse point is not taken for an ordinary file or directory.
    const Case cases[] = {
        {"file", plain, std::nullopt, sys::NodeKind::regular},
        {"directory", folder, std::nullopt, sys::NodeKind::directory},
        {"symbolic link to a file", plain | reparse, symlink_tag, sys::NodeKind::link},
        {"symbolic link to a directory", folder | reparse, symlink_tag, sys::NodeKind::link},
        {"junction", folder | reparse, mount_point_tag, sys::NodeKind::link},
        {"cloud placeholder file", plain | reparse, cloud_tag, sys::NodeKind::regular},
        {"cloud placeholder directory", folder | reparse, cloud_tag, sys::NodeKind::directory},
        {"file whose tag cannot be had", plain | reparse, std::nullopt, sys::NodeKind::link},
        {"directory whose tag cannot be had", folder | reparse, std::nullopt, sys::NodeKind::link},
    };
    for (const Case& c : cases)
        EXPECT_EQ(node_kind_from_attributes(c.attributes, c.tag), c.kind) << c.what;
}
