/*
 * Lists the entries of one directory, without descending into subdirectories, by appending their
 * names to whatever the caller's vector already holds.
 */
#include "support/directory_list.h"

#include <dirent.h>

int list_directory(const std::string& path, std::vector<std::string>& names)
{
    DIR* handle = ::opendir(path.c_str());
    if (handle == nullptr)
        return -1;
    while (dirent* item = ::readdir(handle)) {
        std::string name = item->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(handle);
    return 0;
}
