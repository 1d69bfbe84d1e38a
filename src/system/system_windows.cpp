#include "system/system.h"

#include "system/reparse.h"
#include "system/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

// Names are looked up and created relative to a directory's handle with
// the native NtCreateFile, the one call Windows offers for that: a path is
// never built from the folder's name, so nothing another process renames
// above the folder can redirect it, and no path length limit applies.

namespace sys {

namespace {

// NTSTATUS values the mapping below tells apart.
constexpr NTSTATUS status_success = 0;
constexpr NTSTATUS status_object_name_collision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS status_object_name_not_found = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS status_object_path_not_found = static_cast<NTSTATUS>(0xC000003AL);
constexpr NTSTATUS status_file_is_a_directory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS status_not_a_directory = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS status_directory_not_empty = static_cast<NTSTATUS>(0xC0000101L);
constexpr NTSTATUS status_delete_pending = static_cast<NTSTATUS>(0xC0000056L);
constexpr NTSTATUS status_stopped_on_symlink = static_cast<NTSTATUS>(0x8000002DL);

// Create dispositions and options of NtCreateFile.
constexpr ULONG create_new = 2;    // FILE_CREATE
constexpr ULONG open_existing = 1; // FILE_OPEN
constexpr ULONG option_directory = 0x00000001;
constexpr ULONG option_non_directory = 0x00000040;
constexpr ULONG option_synchronous = 0x00000020;       // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG option_reparse_point = 0x00200000;     // open a reparse point itself, never what it names
constexpr ULONG object_case_insensitive = 0x00000040;  // as every Windows program sees names

constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Room for the largest reparse data a name can carry.
constexpr std::size_t reparse_buffer_size = 16 * 1024;

// Information classes past those every header names.
constexpr FILE_INFO_BY_HANDLE_CLASS disposition_ex_class = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD dispose_delete = 0x1;
constexpr DWORD dispose_posix = 0x2;
constexpr DWORD dispose_ignore_read_only = 0x10;
struct DispositionEx {
    DWORD flags;
};
constexpr FILE_INFO_BY_HANDLE_CLASS case_sensitive_class = static_cast<FILE_INFO_BY_HANDLE_CLASS>(23);
constexpr ULONG case_sensitive_directory = 0x1;

HANDLE as_handle(int handle)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
}

int as_int(HANDLE handle)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

int errno_for(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CANNOT_MAKE:
    case ERROR_PRIVILEGE_NOT_HELD:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOSYS;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    default:
        return EIO;
    }
}

int fail_with_last_error()
{
    errno = errno_for(::GetLastError());
    return -1;
}

int fail_with_status(NTSTATUS status)
{
    switch (status) {
    case status_object_name_collision:
        errno = EEXIST;
        break;
    case status_object_name_not_found:
    case status_object_path_not_found:
    case status_delete_pending:
        errno = ENOENT;
        break;
    case status_file_is_a_directory:
        errno = EISDIR;
        break;
    case status_not_a_directory:
        errno = ENOTDIR;
        break;
    case status_directory_not_empty:
        errno = ENOTEMPTY;
        break;
    case status_stopped_on_symlink:
        errno = ELOOP;
        break;
    default:
        errno = errno_for(::RtlNtStatusToDosError(status));
        break;
    }
    return -1;
}

// A name's bytes as Windows wants them: UTF-8 as what it says, anything
// else as text in the system's ANSI code page, as a program that opened
// files by byte-string names would see it.
bool to_wide(std::string_view bytes, std::wstring& wide)
{
    std::u16string units;
    if (utf8_to_utf16(bytes, units) == 0) {
        wide.assign(units.begin(), units.end());
        return true;
    }
    const int length = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (length <= 0)
        return false;
    wide.resize(static_cast<std::size_t>(length));
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
    return true;
}

// Opens name relative to the directory open as directory.
int open_relative(int directory, const char* name, ACCESS_MASK access, ULONG disposition, ULONG options)
{
    // An empty name would open the directory itself.
    if (name[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    std::wstring wide;
    if (!to_wide(name, wide)) {
        errno = ENOENT;
        return -1;
    }
    if (wide.size() * sizeof(wchar_t) > 0xfffe) {
        errno = ENAMETOOLONG;
        return -1;
    }
    UNICODE_STRING text;
    text.Buffer = wide.data();
    text.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = as_handle(directory);
    attributes.ObjectName = &text;
    attributes.Attributes = object_case_insensitive;
    IO_STATUS_BLOCK io;
    HANDLE opened = nullptr;
    const NTSTATUS status = ::NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr,
                                           FILE_ATTRIBUTE_NORMAL, share_all, disposition,
                                           options | option_synchronous | option_reparse_point, nullptr, 0);
    if (status != status_success)
        return fail_with_status(status);
    return as_int(opened);
}

// Marks the open file or directory for deletion: at once where the file
// system offers POSIX semantics, else when the last handle closes.
int dispose(HANDLE handle)
{
    DispositionEx extended{dispose_delete | dispose_posix | dispose_ignore_read_only};
    if (::SetFileInformationByHandle(handle, disposition_ex_class, &extended, sizeof extended))
        return 0;
    FILE_DISPOSITION_INFO plain{TRUE};
    if (::SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain))
        return 0;
    return fail_with_last_error();
}

OVERLAPPED at_offset(std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Writes pieces one after another, at the handle's position, or from
// *offset on when offset is given: the count written, short when a write
// was, or -1 when nothing could be written.
std::int64_t write_each(int handle, const Piece* pieces, std::size_t count, const std::uint64_t* offset)
{
    std::int64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        OVERLAPPED at = offset != nullptr ? at_offset(*offset + static_cast<std::uint64_t>(total)) : OVERLAPPED{};
        DWORD put = 0;
        const DWORD length = static_cast<DWORD>(std::min<std::uint64_t>(pieces[i].length, max_transfer));
        if (!::WriteFile(as_handle(handle), pieces[i].data, length, &put, offset != nullptr ? &at : nullptr))
            return total > 0 ? total : fail_with_last_error();
        total += put;
        if (put < pieces[i].length)
            break;
    }
    return total;
}

int remove_relative(int directory, const char* name, bool want_directory)
{
    const int handle = open_relative(directory, name, DELETE | FILE_READ_ATTRIBUTES, open_existing, 0);
    if (handle < 0)
        return -1;
    NodeInfo info;
    int result = inspect(handle, info);
    if (result == 0 && want_directory && info.kind != NodeKind::directory) {
        errno = ENOTDIR;
        result = -1;
    } else if (result == 0 && !want_directory && info.kind == NodeKind::directory) {
        errno = EISDIR;
        result = -1;
    }
    if (result == 0)
        result = dispose(as_handle(handle));
    const int error = errno;
    ::CloseHandle(as_handle(handle));
    errno = error;
    return result;
}

}  // namespace

unsigned usable_cpus()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    unsigned count = 0;
    for (; process != 0; process &= process - 1)
        ++count;
    return count;
}

std::uint64_t handle_limit()
{
    return UINT64_MAX;
}

int raise_handle_limit()
{
    return 0;   // no limit to raise
}

std::uint64_t open_handles()
{
    return 0;
}

namespace {

struct ThreadStart {
    void (*function)(void*);
    void* context;
};

DWORD WINAPI run_thread(LPVOID start)
{
    const ThreadStart what = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    what.function(what.context);
    return 0;
}

}  // namespace

int start_thread(Thread& thread, void (*function)(void*), void* context)
{
    ThreadStart* start = new (std::nothrow) ThreadStart{function, context};
    if (start == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    HANDLE handle = ::CreateThread(nullptr, 0, run_thread, start, 0, nullptr);
    if (handle == nullptr) {
        delete start;
        errno = EAGAIN;
        return -1;
    }
    thread.id = reinterpret_cast<std::uintptr_t>(handle);
    return 0;
}

void join_thread(Thread& thread)
{
    HANDLE handle = reinterpret_cast<HANDLE>(thread.id);
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
}

int close(int handle)
{
    return ::CloseHandle(as_handle(handle)) ? 0 : fail_with_last_error();
}

int open_archive(const char* path)
{
    std::wstring wide;
    if (!to_wide(path, wide)) {
        errno = ENOENT;
        return -1;
    }
    // Long paths need the \\?\ form, which only takes a full path.
    if (wide.size() >= MAX_PATH - 12) {
        const DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
        std::wstring full(length, L'\0');
        if (length == 0 || ::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr) == 0)
            return fail_with_last_error();
        full.resize(std::wcslen(full.c_str()));
        wide = full.compare(0, 2, L"\\\\") == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
    }
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return -1;
    }
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail_with_last_error();
    return as_int(handle);
}

int reopen_for_reading(int handle)
{
    HANDLE copy = ::ReOpenFile(as_handle(handle), GENERIC_READ, share_all, FILE_FLAG_SEQUENTIAL_SCAN);
    if (copy == INVALID_HANDLE_VALUE)
        return -1;
    return as_int(copy);
}

std::int64_t read_at(int handle, void* buffer, std::size_t length, std::uint64_t offset)
{
    OVERLAPPED at = at_offset(offset);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(length, max_transfer));
    if (!::ReadFile(as_handle(handle), buffer, want, &got, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        return fail_with_last_error();
    }
    return got;
}

std::int64_t write_pieces(int handle, const Piece* pieces, std::size_t count)
{
    return write_each(handle, pieces, count, nullptr);
}

std::int64_t write_pieces_at(int handle, const Piece* pieces, std::size_t count, std::uint64_t offset)
{
    // A positioned write moves a synchronous handle's position too: put it
    // back afterwards.
    LARGE_INTEGER position{};
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(as_handle(handle), zero, &position, FILE_CURRENT))
        return fail_with_last_error();
    const std::int64_t total = write_each(handle, pieces, count, &offset);
    const int error = errno;
    if (!::SetFilePointerEx(as_handle(handle), position, nullptr, FILE_BEGIN) && total >= 0)
        return fail_with_last_error();
    errno = error;
    return total;
}

std::int64_t copy_range(int, std::uint64_t, int, std::size_t)
{
    errno = ENOSYS;
    return -1;
}

void hint_sequential(int)
{
    // The archive was opened with FILE_FLAG_SEQUENTIAL_SCAN.
}

void hint_will_read(int, std::uint64_t, std::uint64_t) {}

int page_is_cached(int, std::uint64_t)
{
    return -1;
}

int truncate(int handle, std::uint64_t length)
{
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return ::SetFileInformationByHandle(as_handle(handle), FileEndOfFileInfo, &end, sizeof end)
               ? 0
               : fail_with_last_error();
}

int inspect(int handle, NodeInfo& info)
{
    BY_HANDLE_FILE_INFORMATION about;
    if (!::GetFileInformationByHandle(as_handle(handle), &about))
        return fail_with_last_error();
    bool link = false;
    if ((about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Only reparse points that stand for another name are links; others
        // (cloud placeholders, deduplicated files) are ordinary files.
        FILE_ATTRIBUTE_TAG_INFO tag{};
        link = !::GetFileInformationByHandleEx(as_handle(handle), FileAttributeTagInfo, &tag, sizeof tag) ||
               reparse_tag_is_link(static_cast<std::uint32_t>(tag.ReparseTag));
    }
    info.kind = link ? NodeKind::link
                : (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? NodeKind::directory
                                                                          : NodeKind::regular;
    info.size = (static_cast<std::uint64_t>(about.nFileSizeHigh) << 32) | about.nFileSizeLow;
    info.links = about.nNumberOfLinks;
    info.device = about.dwVolumeSerialNumber;
    info.inode = (static_cast<std::uint64_t>(about.nFileIndexHigh) << 32) | about.nFileIndexLow;
    return 0;
}

int open_current_directory()
{
    HANDLE handle = ::CreateFileW(L".", FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail_with_last_error();
    return as_int(handle);
}

int reopen_directory(int directory)
{
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), as_handle(directory), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return fail_with_last_error();
    return as_int(copy);
}

int open_directory_beneath(int, const char*)
{
    // No lookup confined beneath a directory here: the walk does it.
    errno = ENOSYS;
    return -1;
}

int open_directory_below(int, const char*)
{
    errno = ENOSYS;
    return -1;
}

int open_node(int directory, const char* name, NodeInfo& info)
{
    const int handle = open_relative(directory, name, FILE_READ_ATTRIBUTES, open_existing, 0);
    if (handle < 0)
        return -1;
    if (inspect(handle, info) != 0) {
        const int error = errno;
        ::CloseHandle(as_handle(handle));
        errno = error;
        return -1;
    }
    return handle;
}

int inspect_name(int directory, const char* name, NodeInfo& info)
{
    const int handle = open_node(directory, name, info);
    if (handle < 0)
        return -1;
    ::CloseHandle(as_handle(handle));
    return 0;
}

std::int64_t read_link(int handle, char* target, std::size_t size)
{
    std::uint8_t buffer[reparse_buffer_size];
    DWORD got = 0;
    // Reparse data that cannot be read count as leading anywhere.
    const std::string found =
        ::DeviceIoControl(as_handle(handle), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &got, nullptr)
            ? reparse_link_target(std::span<const std::uint8_t>(buffer, got))
            : std::string("/");
    const std::size_t length = std::min(found.size(), size);
    std::memcpy(target, found.data(), length);
    return static_cast<std::int64_t>(length);
}

int make_directory(int directory, const char* name)
{
    const int handle = open_relative(directory, name, FILE_LIST_DIRECTORY, create_new, option_directory);
    if (handle < 0)
        return -1;
    ::CloseHandle(as_handle(handle));
    return 0;
}

int remove_directory(int directory, const char* name)
{
    return remove_relative(directory, name, true);
}

int remove_file(int directory, const char* name)
{
    return remove_relative(directory, name, false);
}

int create_file(int directory, const char* name)
{
    return open_relative(directory, name, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, create_new,
                         option_non_directory);
}

int open_for_overwrite(int directory, const char* name)
{
    return open_relative(directory, name, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, open_existing,
                         option_non_directory);
}

bool folds_case(int directory)
{
    // Windows compares names without regard to case unless a directory has
    // been marked case-sensitive.
    ULONG flags = 0;
    return !::GetFileInformationByHandleEx(as_handle(directory), case_sensitive_class, &flags, sizeof flags) ||
           (flags & case_sensitive_directory) == 0;
}

FileSystemKind file_system_kind(int)
{
    // NTFS, ReFS and FAT are none of the kinds the choice of workers knows.
    return FileSystemKind::other;
}

const char* error_text(int error)
{
    // The Windows C runtime words a few of the reasons the seam gives
    // otherwise than Linux, and has no words at all for the codes it took
    // from POSIX later.
    switch (error) {
    case ENAMETOOLONG:
        return "File name too long";
    case ENOMEM:
        return "Cannot allocate memory";
    case EXDEV:
        return "Invalid cross-device link";
    case ELOOP:
        return "Too many levels of symbolic links";
    case EOPNOTSUPP:
        return "Operation not supported";
    case ETXTBSY:
        return "Text file busy";
    case EOVERFLOW:
        return "Value too large for defined data type";
    default:
        return std::strerror(error);
    }
}

bool windows_names()
{
    return true;
}

}  // namespace sys
