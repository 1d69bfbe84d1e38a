#pragma once

#include <cstddef>
#include <string_view>

// What a converted image's name ends in.
constexpr std::string_view bmp_extension = ".bmp";

// Where the extension of path's final component begins ('/' and '\'
// separate components): at the component's last '.', or at the end of path
// when it has none. The converted image is named path up to there, then
// bmp_extension.
[[nodiscard]] std::size_t extension_position(std::string_view path);
