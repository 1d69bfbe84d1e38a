#pragma once

#include "main/run.h"
#include "support/archive_writer.h"
#include "support/run_tool.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

using Tree = std::map<std::string, std::string>;

struct Extraction {
    RunResult result;
    Tree tree;      // what is in the extraction folder afterwards
    Tree outside;   // the folder's parent afterwards, without the folder's contents
};

// Writes the archive of entries to in.arc beside an empty folder out/, lets
// prepare() put things into out/ first, runs tarvok in out/ and takes
// snapshots of what is there afterwards. The archive is named ../in.arc on
// the command line, so messages that name it are predictable.
Extraction extract(const std::vector<TestEntry>& entries, const ArchiveKnobs& knobs = {},
                   const std::function<void(const std::string& folder)>& prepare = {});

// The same for archive bytes written by hand.
Extraction extract_bytes(const std::string& archive,
                         const std::function<void(const std::string& folder)>& prepare = {});

// Runs the tool in folder on the archive ../in.arc and returns what it did.
using ToolRunner = std::function<RunResult(const std::string& folder)>;

// extract() with the tool run by runner instead of plainly through the binary.
Extraction extract_by(const ToolRunner& runner, const std::vector<TestEntry>& entries,
                      const std::function<void(const std::string& folder)>& prepare = {});

// Runs run() in this process, in folder, on the archive ../in.arc, with
// settings that the binary cannot be given (resolution, worker count), and
// captures what it prints. The status is reduced to the byte the binary
// would exit with. The process's working directory is restored afterwards.
RunResult run_in_process(const std::string& folder, const RunSettings& settings);
