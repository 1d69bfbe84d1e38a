/*
 * Finds where an extension starts, ignoring dots in directory names: "a.b/c" gives 5, its whole
 * length.
 */
#include "paths/extension.h"

std::size_t extension_position(std::string_view path)
{
    std::size_t component = path.find_last_of("/\\");
    component = component == std::string_view::npos ? 0 : component + 1;
    std::size_t dot = path.find_last_of('.');
    return dot != std::string_view::npos && dot >= component ? dot : path.size();
}
