#pragma once

#include <cstdint>
#include <span>
#include <string>

// Windows stores what a symbolic link, junction or mount point leads to as
// reparse data on the name. These read those bytes, on any system, as far
// as keeping paths inside a folder needs them.

// Whether a reparse point with this tag stands for another name (symbolic
// links, junctions, mount points), rather than being a file of its own
// with data kept elsewhere (cloud placeholders, deduplicated files).
bool reparse_tag_is_link(std::uint32_t tag);

// The target of the reparse point whose data (as returned for
// FSCTL_GET_REPARSE_POINT) are bytes: for a relative symbolic link, its
// substitute name in UTF-8 with '/' between components; for anything else
// ("C:\x", "\??\...", a junction or mount point, an unknown tag, data that do
// not hold together, a relative target naming a drive or stream with ':'),
// "/", so that it counts as leaving the folder.
std::string reparse_link_target(std::span<const std::uint8_t> bytes);
