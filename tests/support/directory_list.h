#pragma once

#include <string>
#include <vector>

// The names in directory path, without "." and "..", in the order readdir
// gives them. 0, or -1 with errno set when the directory cannot be opened.
int list_directory(const std::string& path, std::vector<std::string>& names);
