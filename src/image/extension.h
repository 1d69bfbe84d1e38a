#pragma once

#include "output/path_text.h"

// Gives the path's final component the extension ".bmp": everything from the
// component's last '.' is replaced, or ".bmp" is appended when it has none.
// Returns -1 and leaves path unchanged when the result would not fit.
int rewrite_extension(EntryPath& path);
