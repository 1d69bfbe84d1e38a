#include "image/extension.h"

#include <cstring>
#include <string_view>

int rewrite_extension(EntryPath& path)
{
    std::string_view shown(path.shown, path.length);
    std::size_t component = shown.find_last_of("/\\");
    component = component == std::string_view::npos ? 0 : component + 1;
    std::size_t dot = shown.find_last_of('.');
    std::size_t stem = dot != std::string_view::npos && dot >= component ? dot : path.length;
    constexpr std::string_view extension = ".bmp";
    if (stem + extension.size() >= path_capacity)
        return -1;
    std::memcpy(path.shown + stem, extension.data(), extension.size());
    std::memcpy(path.system + stem, extension.data(), extension.size());
    path.length = stem + extension.size();
    path.shown[path.length] = '\0';
    path.system[path.length] = '\0';
    return 0;
}
