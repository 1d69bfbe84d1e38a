// Fuzz target: a whole run of the tool on the input bytes as an archive.
//
// Each input is written to a file beside a fresh parent folder; the run
// happens in a fresh folder inside that parent. Properties: the status is 0
// or -1; no descriptor is left open; nothing appears in the parent or next to
// it; only directories and regular files are made; an archive the model
// refuses creates nothing; after a run with status 0 the tree holds exactly
// the model's directories and files, byte for byte (BMPs included); after a
// run with status -1 every file left holds the complete output of an entry of
// that name, so no partial file survives. The run's messages, captured from
// standard error, are empty exactly when the status is 0, are whole lines of
// the known kinds with no control character (hostile names included), and
// are a single "Invalid archive" line for a refused archive. A complete run
// repeated over its own output succeeds again and leaves the same tree.

#include "main/run.h"
#include "oracle.h"

#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Sanitizer builds provide this; reports then bypass the captured stream.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace fs = std::filesystem;

namespace {

struct Place {
    std::string base;      // holds the archive and the parent folder
    std::string archive;   // base/input.arc
    std::string parent;    // base/run
    std::string work;      // base/run/work, the run's current directory
    int home = -1;         // the directory to return to
};

char base_for_exit[4096];

// Removes the fuzzer's folder when the process ends normally; a crash leaves
// it behind for inspection.
void remove_base()
{
    std::error_code ignored;
    fs::remove_all(base_for_exit, ignored);
}

Place& place()
{
    static Place where = [] {
        Place p;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvok-fuzz-XXXXXX";
        FUZZ_REQUIRE(::mkdtemp(pattern.data()) != nullptr);
        p.base = pattern;
        p.archive = p.base + "/input.arc";
        p.parent = p.base + "/run";
        p.work = p.parent + "/work";
        p.home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        FUZZ_REQUIRE(p.home >= 0);
        FUZZ_REQUIRE(p.base.size() < sizeof base_for_exit);
        std::memcpy(base_for_exit, p.base.c_str(), p.base.size() + 1);
        std::atexit(remove_base);
        return p;
    }();
    return where;
}

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    FUZZ_REQUIRE(dir != nullptr);
    while (dirent* item = ::readdir(dir)) {
        std::string name = item->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    ::closedir(dir);
    return names;
}

int open_descriptors()
{
    int count = 0;
    for (const auto& item : fs::directory_iterator("/proc/self/fd")) {
        (void)item;
        ++count;
    }
    return count;
}

std::string read_file(const std::string& path)
{
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_REQUIRE(fd >= 0);
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        FUZZ_REQUIRE(got >= 0);
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

struct Tree {
    std::set<std::string> directories;
    std::map<std::string, std::string> files;
};

// Everything under folder, by path relative to it; anything that is neither
// a directory nor a regular file violates a property.
void scan(const std::string& folder, const std::string& prefix, Tree& tree)
{
    for (const std::string& name : names_in(folder)) {
        const std::string path = folder + "/" + name;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat info;
        FUZZ_REQUIRE(::lstat(path.c_str(), &info) == 0);
        if (S_ISDIR(info.st_mode)) {
            tree.directories.insert(relative);
            scan(path, relative, tree);
        } else {
            FUZZ_REQUIRE(S_ISREG(info.st_mode));
            tree.files.emplace(relative, read_file(path));
        }
    }
}

// The path the file system sees for a name: '\' as '/', and empty and "."
// components dropped (the kernel ignores them; ".." never gets this far).
std::vector<std::string> system_components(std::string_view part)
{
    std::vector<std::string> out;
    for (std::string_view component : oracle::components(part))
        if (!component.empty() && component != ".")
            out.emplace_back(component);
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count)
{
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            path += '/';
        path += parts[i];
    }
    return path;
}

std::string_view path_of(const std::string& stored)
{
    std::size_t zero = stored.find('\0');
    return std::string_view(stored).substr(0, zero == std::string::npos ? stored.size() : zero);
}

// A file entry's output: its name and bytes after any conversion.
void file_output(const std::uint8_t* data, const oracle::Entry& entry, std::string& name, std::string& bytes)
{
    const std::uint8_t* start = data + entry.data_offset;
    std::string bmp = oracle::model_bmp(start, entry.size);
    if (bmp.empty()) {
        name = std::string(path_of(entry.name));
        bytes.assign(reinterpret_cast<const char*>(start), entry.size);
    } else {
        name = oracle::model_bmp_name(path_of(entry.name));
        bytes = std::move(bmp);
    }
}

void check_complete_run(const std::uint8_t* data, const oracle::Archive& model, const Tree& tree)
{
    Tree expected;
    for (const oracle::Entry& entry : model.entries) {
        // Status 0 means no entry was skipped.
        FUZZ_REQUIRE(oracle::model_path(path_of(entry.name)) == oracle::PathKind::safe);
        if (entry.size == 0) {
            std::vector<std::string> parts = system_components(path_of(entry.name));
            for (std::size_t n = 1; n <= parts.size(); ++n)
                expected.directories.insert(joined(parts, n));
            continue;
        }
        std::string name, bytes;
        file_output(data, entry, name, bytes);
        FUZZ_REQUIRE(name.size() < 1024);
        std::vector<std::string> parts = system_components(name);
        FUZZ_REQUIRE(!parts.empty());
        expected.files[joined(parts, parts.size())] = std::move(bytes);
    }
    FUZZ_REQUIRE(tree.directories == expected.directories);
    FUZZ_REQUIRE(tree.files == expected.files);
}

void check_stopped_run(const std::uint8_t* data, const oracle::Archive& model, const Tree& tree)
{
    for (const auto& [path, bytes] : tree.files) {
        bool matched = false;
        for (const oracle::Entry& entry : model.entries) {
            if (entry.size == 0)
                continue;
            std::string name, output;
            file_output(data, entry, name, output);
            std::vector<std::string> parts = system_components(name);
            if (joined(parts, parts.size()) == path && output == bytes) {
                matched = true;
                break;
            }
        }
        FUZZ_REQUIRE(matched);
    }
}

std::string contents_of(int fd)
{
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        FUZZ_REQUIRE(got >= 0);
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

void check_messages(const std::string& text, int status, const oracle::Archive& model, const std::string& archive)
{
    FUZZ_REQUIRE((status == 0) == text.empty());
    if (text.empty())
        return;
    FUZZ_REQUIRE(text.back() == '\n');
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        lines.push_back(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    if (!model.valid) {
        FUZZ_REQUIRE(lines.size() == 1);
        FUZZ_REQUIRE(starts_with(lines[0], "Invalid archive " + archive + " ("));
        FUZZ_REQUIRE(lines[0].back() == ')');
        return;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        for (char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            FUZZ_REQUIRE(byte >= 0x20 && byte != 0x7f);
        }
        const bool skipping = starts_with(line, "Skipping ");
        const bool stop = starts_with(line, "Could not open ") || starts_with(line, "Could not create ") ||
                          starts_with(line, "Could not write ") || starts_with(line, "Could not read ") ||
                          line == "Out of memory";
        FUZZ_REQUIRE(skipping || stop);
        FUZZ_REQUIRE(line == "Out of memory" || line.back() == ')');
        // The run stops at the first failure: nothing is said after it.
        if (stop)
            FUZZ_REQUIRE(i + 1 == lines.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Place& p = place();
    {
        int fd = ::open(p.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        FUZZ_REQUIRE(fd >= 0);
        write_all(fd, data, size);
        FUZZ_REQUIRE(::close(fd) == 0);
    }
    FUZZ_REQUIRE(::mkdir(p.parent.c_str(), 0755) == 0);
    FUZZ_REQUIRE(::mkdir(p.work.c_str(), 0755) == 0);

    // Standard error goes to a memory file while the tool runs.
    static const bool reports_elsewhere = [] {
        if (__sanitizer_set_report_fd != nullptr)
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(::dup(2))));
        return true;
    }();
    (void)reports_elsewhere;
    const int saved_stderr = ::dup(2);
    const int captured = ::memfd_create("fuzz-extract-stderr", MFD_CLOEXEC);
    FUZZ_REQUIRE(saved_stderr >= 0 && captured >= 0);
    std::fflush(stderr);
    FUZZ_REQUIRE(::dup2(captured, 2) == 2);

    const int descriptors = open_descriptors();
    const bool entered = ::chdir(p.work.c_str()) == 0;
    std::string program = "tarvok";
    std::string archive = p.archive;
    char* argv[] = {program.data(), archive.data(), nullptr};
    const int status = entered ? run(2, argv) : 0;
    const bool returned = ::fchdir(p.home) == 0;
    const int descriptors_after = open_descriptors();

    std::fflush(stderr);
    FUZZ_REQUIRE(::dup2(saved_stderr, 2) == 2);
    ::close(saved_stderr);
    const std::string messages = contents_of(captured);
    ::close(captured);

    FUZZ_REQUIRE(entered && returned);
    FUZZ_REQUIRE(status == 0 || status == -1);
    FUZZ_REQUIRE(descriptors_after == descriptors);
    FUZZ_REQUIRE(names_in(p.base) == (std::set<std::string>{"input.arc", "run"}));
    FUZZ_REQUIRE(names_in(p.parent) == std::set<std::string>{"work"});

    Tree tree;
    scan(p.work, "", tree);
    const oracle::Archive model = oracle::model_archive(data, size);
    check_messages(messages, status, model, p.archive);
    if (!model.valid) {
        FUZZ_REQUIRE(status == -1);
        FUZZ_REQUIRE(tree.directories.empty() && tree.files.empty());
    } else if (status == 0) {
        check_complete_run(data, model, tree);
        FUZZ_REQUIRE(::chdir(p.work.c_str()) == 0);
        const int again = run(2, argv);
        FUZZ_REQUIRE(::fchdir(p.home) == 0);
        FUZZ_REQUIRE(again == 0);
        Tree repeated;
        scan(p.work, "", repeated);
        FUZZ_REQUIRE(repeated.directories == tree.directories && repeated.files == tree.files);
    } else {
        check_stopped_run(data, model, tree);
    }

    std::error_code ignored;
    fs::remove_all(p.parent, ignored);
    FUZZ_REQUIRE(!fs::exists(p.parent));
    return 0;
}
