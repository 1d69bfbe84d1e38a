#pragma once

#include "system/system.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// Windows stores what a symbolic link, junction or mount point leads to as
// reparse data on the name. These read those bytes, on any system, as far
// as keeping paths inside a folder needs them.

// Whether a reparse point with this tag stands for another name (symbolic
// links, junctions, mount points), rather than being a file of its own
// with data kept elsewhere (cloud placeholders, deduplicated files).
bool reparse_tag_is_link(std::uint32_t tag);

// The Windows file attributes that tell what a name is.
constexpr std::uint32_t attribute_directory = 0x10;        // FILE_ATTRIBUTE_DIRECTORY
constexpr std::uint32_t attribute_reparse_point = 0x400;   // FILE_ATTRIBUTE_REPARSE_POINT

// What a name with these Windows file attributes is: the one rule for every
// way of asking. For a reparse point, tag is its reparse tag, or none when
// the tag could not be had. A reparse point that stands for another name is
// a link, and so is one whose tag is not known: what cannot be identified is
// never opened through or written as a file or directory of its own, and
// reading it as a link counts it as leading outside unless its reparse data
// show a relative symbolic link. Other reparse points (cloud placeholders,
// deduplicated files) are ordinary files and directories.
sys::NodeKind node_kind_from_attributes(std::uint32_t attributes, std::optional<std::uint32_t> tag);

// The target of the reparse point whose data (as returned for
// FSCTL_GET_REPARSE_POINT) are bytes: for a relative symbolic link, its
// substitute name in UTF-8 with '/' between components; for anything else
// ("C:\x", "\??\...", a junction or mount point, an unknown tag, data that do
// not hold together, a relative target naming a drive or stream with ':'),
// "/", so that it counts as leaving the folder.
std::string reparse_link_target(std::span<const std::uint8_t> bytes);
