#include "main/run.h"

#include "system/system.h"

#include <string>
#include <vector>

namespace {

// The arguments as UTF-8, which on Windows argv is not.
[[nodiscard]] int run_with_arguments(int argc, char** argv)
{
    std::vector<std::string> words = sys::arguments(argc, argv);
    if (words.empty() && argc > 0)
        return run(argc, argv);
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return run(static_cast<int>(words.size()), pointers.data());
}

}  // namespace

int main(int argc, char** argv)
{
    const int status = run_with_arguments(argc, argv);
    if (const int signal = sys::interruption(); signal != 0)
        sys::end_by_interruption(signal);
    return status;
}
