// Replays inputs through a fuzz target's entry function without libFuzzer, so
// the seed corpus and every saved crash input run in the ordinary test suite
// (g++, with or without sanitizers). Arguments are files or folders; a folder
// is replayed file by file in name order. A violated property aborts.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

namespace {

int replay(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return -1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so reads past its end are caught by
    // AddressSanitizer as they would be under libFuzzer.
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    // Named first, so that a violated property says which input it was.
    std::fprintf(stderr, "replay: %s\n", path.c_str());
    std::uint8_t* data = input.empty() ? nullptr : input.data();
    LLVMFuzzerTestOneInput(data, input.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        fs::path path(argv[i]);
        if (fs::is_directory(path)) {
            for (const auto& item : fs::directory_iterator(path))
                if (item.is_regular_file())
                    files.push_back(item.path());
        } else {
            files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "replay: no inputs given\n");
        return 1;
    }
    for (const fs::path& file : files)
        if (replay(file) != 0)
            return 1;
    std::fprintf(stderr, "replay: %zu inputs passed\n", files.size());
    return 0;
}
