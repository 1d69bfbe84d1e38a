#pragma once

#include <cstdint>
#include <vector>

// A temporary file open for reading and writing, removed when the object
// goes out of scope, for tests that hand a file to the tool's I/O calls.
// Its handle is what those calls take: a file descriptor on Linux, the
// value of the file's HANDLE on Windows. The helpers here reach the file
// through the system directly, not through the code under test.
class ScratchFile {
public:
    ScratchFile();
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Whether the file could be made; the other calls need it.
    bool ok() const { return handle_ != -1; }
    int handle() const { return handle_; }

    // Writes bytes at offset 0 without moving the file's position: 0, or -1.
    int put(const std::vector<std::uint8_t>& bytes);

    // The whole contents, read without moving the file's position.
    std::vector<std::uint8_t> contents() const;

    // The file's position, where the next plain write goes.
    std::uint64_t position() const;

private:
    int handle_ = -1;
};

// A pipe that already holds bytes and whose writing end is closed, so that
// reading it gives the bytes and then its end. Its handle is the reading
// end's, as the tool's calls take it, or -1 when the pipe could not be
// made or filled; bytes must fit in the pipe's buffer (64 KiB will).
class FilledPipe {
public:
    explicit FilledPipe(const std::vector<std::uint8_t>& bytes);
    ~FilledPipe();
    FilledPipe(const FilledPipe&) = delete;
    FilledPipe& operator=(const FilledPipe&) = delete;

    int handle() const { return handle_; }

private:
    int handle_ = -1;
};
