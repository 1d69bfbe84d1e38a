/*
 * Makes a temporary file and a pre-filled pipe with Win32 calls on Windows and POSIX calls
 * elsewhere. A constructor that fails leaves handle_ at -1, and the destructors check for that
 * before closing. put and contents work at explicit offsets, so a test can plant or inspect bytes
 * between the plain reads and writes of the code it exercises. With POSIX that leaves the file's
 * position alone; on Windows the position is saved first and set back afterwards.
 */
#include "support/scratch_file.h"

#ifdef _WIN32

#include <windows.h>

#include <cstdint>

namespace {

// Windows handles carry only 32 significant bits, so one survives being kept in an int. Going
// through intptr_t sign-extends it, which turns -1 back into INVALID_HANDLE_VALUE.
HANDLE as_handle(int handle)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
}

// Splits a 64-bit offset into the two halves Win32 wants: 0x100000005 gives Offset 5 and
// OffsetHigh 1. The other members stay zero, so no event is attached.
OVERLAPPED at_offset(std::uint64_t offset)
{
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

}  // namespace

ScratchFile::ScratchFile()
{
    char folder[MAX_PATH + 1];
    char path[MAX_PATH + 1];
    // On success this is the length without the terminator; when the buffer is too small it is the
    // size needed, so a value above MAX_PATH means folder was not filled.
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length > MAX_PATH || GetTempFileNameA(folder, "tvk", 0, path) == 0)
        return;
    // Removed by the system once the last handle on it is closed.
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    // GetTempFileNameA, given 0 as its number, has already created an empty file under this name,
    // so a failed open must delete it here.
    if (file == INVALID_HANDLE_VALUE) {
        DeleteFileA(path);
        return;
    }
    handle_ = static_cast<int>(reinterpret_cast<std::intptr_t>(file));
}

ScratchFile::~ScratchFile()
{
    if (ok())
        CloseHandle(as_handle(handle_));
}

// Overwrites without truncating: putting 3 bytes into a 5-byte file leaves its last 2 bytes in
// place.
int ScratchFile::put(const std::vector<std::uint8_t>& bytes)
{
    // An explicit offset leaves the position of a synchronous handle where
    // the write ends, so it is put back afterwards.
    LARGE_INTEGER position{};
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(as_handle(handle_), zero, &position, FILE_CURRENT))
        return -1;
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED where = at_offset(done);
        // WriteFile takes a 32-bit count, so the data goes in pieces of at most 1 GiB; 2.5 GiB
        // takes three calls.
        DWORD chunk = static_cast<DWORD>(bytes.size() - done < (1u << 30) ? bytes.size() - done : (1u << 30));
        DWORD written = 0;
        if (!WriteFile(as_handle(handle_), bytes.data() + done, chunk, &written, &where) || written == 0)
            return -1;
        done += written;
    }
    return SetFilePointerEx(as_handle(handle_), position, nullptr, FILE_BEGIN) ? 0 : -1;
}

std::uint64_t ScratchFile::position() const
{
    LARGE_INTEGER zero{};
    LARGE_INTEGER at{};
    ::SetFilePointerEx(as_handle(handle_), zero, &at, FILE_CURRENT);
    return static_cast<std::uint64_t>(at.QuadPart);
}

std::vector<std::uint8_t> ScratchFile::contents() const
{
    std::vector<std::uint8_t> out;
    LARGE_INTEGER position{};
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(as_handle(handle_), zero, &position, FILE_CURRENT))
        return out;
    std::uint8_t chunk[65536];
    for (;;) {
        // The bytes gathered so far are also the next offset to read. At the end of the file
        // ReadFile either fails or reads 0 bytes, and both end the loop, as does a real error.
        OVERLAPPED where = at_offset(out.size());
        DWORD got = 0;
        if (!ReadFile(as_handle(handle_), chunk, sizeof chunk, &got, &where) || got == 0)
            break;
        out.insert(out.end(), chunk, chunk + got);
    }
    SetFilePointerEx(as_handle(handle_), position, nullptr, FILE_BEGIN);
    return out;
}

FilledPipe::FilledPipe(const std::vector<std::uint8_t>& bytes)
{
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    // Nobody reads while the constructor writes, so bytes that overflow the buffer would block
    // WriteFile for good.
    if (!CreatePipe(&read_end, &write_end, nullptr, 1 << 20))
        return;
    DWORD written = 0;
    const bool filled = bytes.empty() || (WriteFile(write_end, bytes.data(), static_cast<DWORD>(bytes.size()),
                                                    &written, nullptr) &&
                                          written == bytes.size());
    // Closed before the reader gets its end: while a writing end stays open, a reader that has
    // drained the pipe waits instead of seeing the end.
    CloseHandle(write_end);
    if (!filled) {
        CloseHandle(read_end);
        return;
    }
    handle_ = static_cast<int>(reinterpret_cast<std::intptr_t>(read_end));
}

FilledPipe::~FilledPipe()
{
    if (handle_ != -1)
        CloseHandle(as_handle(handle_));
}

#else

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

ScratchFile::ScratchFile()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvok-scratch-XXXXXX";
    // mkostemp writes the chosen name over the X's inside pattern, so the unlink below names the
    // real file. O_CLOEXEC keeps the descriptor out of programs that the tests start.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return;
    ::unlink(pattern.c_str());   // gone with its last descriptor
    handle_ = fd;
}

ScratchFile::~ScratchFile()
{
    if (ok())
        ::close(handle_);
}

int ScratchFile::put(const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pwrite may write less than asked, so the loop resumes at done.
        ssize_t written = ::pwrite(handle_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return -1;
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

std::uint64_t ScratchFile::position() const
{
    return static_cast<std::uint64_t>(::lseek(handle_, 0, SEEK_CUR));
}

std::vector<std::uint8_t> ScratchFile::contents() const
{
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[65536];
    for (;;) {
        // A read error returns what was gathered so far, just as the end of the file does.
        ssize_t got = ::pread(handle_, chunk, sizeof chunk, static_cast<off_t>(out.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return out;
        out.insert(out.end(), chunk, chunk + got);
    }
}

FilledPipe::FilledPipe(const std::vector<std::uint8_t>& bytes)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(ends[1], bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<std::size_t>(written);
    }
    ::close(ends[1]);
    // True only after a failed write. Empty bytes skip the loop and keep the pipe, which then
    // reads as ended at once.
    if (done < bytes.size()) {
        ::close(ends[0]);
        return;
    }
    handle_ = ends[0];
}

FilledPipe::~FilledPipe()
{
    if (handle_ != -1)
        ::close(handle_);
}

#endif
