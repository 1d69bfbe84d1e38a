#include "support/extraction.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

Extraction extract_with_runner(const std::string& archive, const ToolRunner& runner,
                               const std::function<void(const std::string& folder)>& prepare)
{
    TempDir temp;
    Extraction out;
    const std::string folder = temp / "out";
    if (::mkdir(folder.c_str(), 0777) != 0 || write_file(temp / "in.arc", archive) != 0) {
        ADD_FAILURE() << "cannot set up " << temp.path;
        return out;
    }
    if (prepare)
        prepare(folder);
    out.result = runner ? runner(folder) : run_tool(TARVOK_BINARY, {"../in.arc"}, folder);
    out.tree = snapshot_tree(folder);
    for (const auto& [name, contents] : snapshot_tree(temp.path))
        if (name.rfind("out/", 0) != 0 || name == "out/")
            out.outside[name] = contents;
    return out;
}

}  // namespace

Extraction extract_bytes(const std::string& archive, const std::function<void(const std::string& folder)>& prepare)
{
    return extract_with_runner(archive, {}, prepare);
}

Extraction extract_by(const ToolRunner& runner, const std::vector<TestEntry>& entries,
                      const std::function<void(const std::string& folder)>& prepare)
{
    return extract_with_runner(build_archive(entries), runner, prepare);
}

Extraction extract(const std::vector<TestEntry>& entries, const ArchiveKnobs& knobs,
                   const std::function<void(const std::string& folder)>& prepare)
{
    return extract_bytes(build_archive(entries, knobs), prepare);
}
