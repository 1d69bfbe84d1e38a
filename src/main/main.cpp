#include "main/run.h"

#include "system/system.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // The arguments as UTF-8, which on Windows argv is not.
    std::vector<std::string> words = sys::arguments(argc, argv);
    if (words.empty() && argc > 0)
        return run(argc, argv);
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return run(static_cast<int>(words.size()), pointers.data());
}
