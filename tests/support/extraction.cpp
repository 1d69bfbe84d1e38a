/*
 * Runs the tool on an archive inside a temporary folder and records what it left in out/ and
 * beside it. The extract functions differ in where the archive bytes come from and how the tool is
 * started, and all of them end in extract_with_runner. run_in_process, with its settings bound,
 * can serve as the runner there.
 */
#include "support/extraction.h"

#include "common/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An empty runner means the plain binary. Both snapshots are taken before temp goes out of scope
// and deletes the folder. A failed setup is reported as a test failure and gives an empty result.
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
    // Keeps "in.arc" and "out/" but drops "out/a", so a further name here was created outside the
    // extraction folder.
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

RunResult run_in_process(const std::string& folder, const RunSettings& settings)
{
    RunResult result;
    // Holding the directory itself open lets fchdir return to it without relying on its path.
    UniqueFd back(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (back.fd < 0 || ::chdir(folder.c_str()) != 0) {
        result.status = 127;
        result.err = "cannot enter " + folder + " (" + std::strerror(errno) + ")\n";
        return result;
    }
    std::string program = "tarvok";
    std::string archive = "../in.arc";
    char* argv[] = {program.data(), archive.data(), nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run(2, argv, settings);
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    // As with a real exit, -1 becomes 255 and 256 becomes 0.
    result.status = status & 0xff;
    if (::fchdir(back.fd) != 0)
        ADD_FAILURE() << "cannot return to the test's directory: " << std::strerror(errno);
    return result;
}
