#include "system/system.h"

#include "system/reparse.h"
#include "system/system_common.h"
#include "system/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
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
constexpr NTSTATUS status_object_name_invalid = static_cast<NTSTATUS>(0xC0000033L);
constexpr NTSTATUS status_name_too_long = static_cast<NTSTATUS>(0xC0000106L);
constexpr NTSTATUS status_file_is_a_directory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS status_not_a_directory = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS status_directory_not_empty = static_cast<NTSTATUS>(0xC0000101L);
constexpr NTSTATUS status_delete_pending = static_cast<NTSTATUS>(0xC0000056L);
constexpr NTSTATUS status_stopped_on_symlink = static_cast<NTSTATUS>(0x8000002DL);
constexpr NTSTATUS status_sharing_violation = static_cast<NTSTATUS>(0xC0000043L);

// Create dispositions and options of NtCreateFile.
constexpr ULONG create_new = 2;    // FILE_CREATE
constexpr ULONG open_existing = 1; // FILE_OPEN
constexpr ULONG open_or_create = 3; // FILE_OPEN_IF
constexpr ULONG option_directory = 0x00000001;
constexpr ULONG option_non_directory = 0x00000040;
constexpr ULONG option_synchronous = 0x00000020;       // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG option_reparse_point = 0x00200000;     // open a reparse point itself, never what it names
constexpr ULONG object_case_insensitive = 0x00000040;  // as every Windows program sees names

constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The most UTF-16 units one component may have on the file systems
// Windows uses.
constexpr std::size_t max_component_units = 255;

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

[[nodiscard]] int fail_with_last_error()
{
    errno = errno_for(::GetLastError());
    return -1;
}

[[nodiscard]] int fail_with_status(NTSTATUS status)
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
[[nodiscard]] bool to_wide(std::string_view bytes, std::wstring& wide)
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

// Opens name relative to the directory open as directory, sharing it as
// share says. failure, when given, receives the status of a failed open;
// outcome what was done (FILE_CREATED, FILE_OPENED, ...).
[[nodiscard]]
int open_relative(int directory, const char* name, ACCESS_MASK access, ULONG disposition, ULONG options,
                  ULONG share = share_all, NTSTATUS* failure = nullptr, ULONG_PTR* outcome = nullptr)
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
                                           FILE_ATTRIBUTE_NORMAL, share, disposition,
                                           options | option_synchronous | option_reparse_point, nullptr, 0);
    if (status != status_success) {
        if (failure != nullptr)
            *failure = status;
        // A component too long for the file system is an invalid name to
        // Windows (and one not found to Wine); Linux calls it too long, and
        // so do the messages here.
        if ((status == status_object_name_invalid || status == status_name_too_long ||
             status == status_object_name_not_found) &&
            wide.size() > max_component_units) {
            errno = ENAMETOOLONG;
            return -1;
        }
        return fail_with_status(status);
    }
    if (outcome != nullptr)
        *outcome = io.Information;
    return as_int(opened);
}

// Marks the open file or directory for deletion: at once where the file
// system offers POSIX semantics, else when the last handle closes.
[[nodiscard]] int dispose(HANDLE handle)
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
[[nodiscard]] std::int64_t write_each(int handle, const Piece* pieces, std::size_t count, const std::uint64_t* offset)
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

[[nodiscard]] int remove_relative(int directory, const char* name, bool want_directory)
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
    close_keeping_errno(handle);
    return result;
}

// What the open file or directory with these attributes is. A reparse
// point's tag is asked for here, and a tag that cannot be had makes it a
// link (node_kind_from_attributes says why).
NodeKind kind_of(HANDLE handle, DWORD attributes)
{
    static_assert(FILE_ATTRIBUTE_DIRECTORY == attribute_directory &&
                  FILE_ATTRIBUTE_REPARSE_POINT == attribute_reparse_point);
    std::optional<std::uint32_t> tag;
    FILE_ATTRIBUTE_TAG_INFO about{};
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &about, sizeof about))
        tag = static_cast<std::uint32_t>(about.ReparseTag);
    return node_kind_from_attributes(static_cast<std::uint32_t>(attributes), tag);
}

// What the open file or directory is, without its identity: kind, size
// and links. Asking for these alone needs no name, while the volume's
// serial number (which inspect gives as the device) makes some systems
// work out the file's whole path, a cost that grows with its depth.
[[nodiscard]] int inspect_kind(HANDLE handle, NodeInfo& info)
{
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
        return fail_with_last_error();
    info.kind = kind_of(handle, basic.FileAttributes);
    info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    info.links = standard.NumberOfLinks;
    return 0;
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

int reserve_handles(int, std::uint64_t)
{
    return 0;   // nothing to grow ahead of time
}

namespace {

DWORD WINAPI thread_entry(LPVOID start)
{
    run_thread_start(start);
    return 0;
}

}  // namespace

int launch_thread(Thread& thread, void* start)
{
    HANDLE handle = ::CreateThread(nullptr, 0, thread_entry, start, 0, nullptr);
    if (handle == nullptr) {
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
        if (length == 0)
            return fail_with_last_error();
        std::wstring full(length, L'\0');
        if (::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr) == 0)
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

bool is_stream(int handle)
{
    const DWORD type = ::GetFileType(as_handle(handle));
    return type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

std::int64_t read_next(int handle, void* buffer, std::size_t length)
{
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(length, max_transfer));
    if (!::ReadFile(as_handle(handle), buffer, want, &got, nullptr)) {
        // A pipe whose writer has gone has ended.
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
            return 0;
        return fail_with_last_error();
    }
    return got;
}

int create_temporary_file()
{
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0)
        return fail_with_last_error();
    if (length > MAX_PATH) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // GetTempFileNameW makes an empty file under a name of its own; the file
    // is then opened to go with its last handle.
    wchar_t name[MAX_PATH + 1];
    if (::GetTempFileNameW(folder, L"tvk", 0, name) == 0)
        return fail_with_last_error();
    HANDLE handle = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, TRUNCATE_EXISTING,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const int error = errno_for(::GetLastError());
        ::DeleteFileW(name);
        errno = error;
        return -1;
    }
    return as_int(handle);
}

int free_space(int handle, std::uint64_t& bytes)
{
    FILE_FS_FULL_SIZE_INFORMATION size{};
    IO_STATUS_BLOCK io;
    const NTSTATUS status = ::NtQueryVolumeInformationFile(as_handle(handle), &io, &size, sizeof size,
                                                           FileFsFullSizeInformation);
    if (status != status_success)
        return fail_with_status(status);
    const std::uint64_t units = static_cast<std::uint64_t>(size.CallerAvailableAllocationUnits.QuadPart);
    const std::uint64_t unit = static_cast<std::uint64_t>(size.SectorsPerAllocationUnit) * size.BytesPerSector;
    bytes = unit != 0 && units > UINT64_MAX / unit ? UINT64_MAX : units * unit;
    return 0;
}

int reopen_for_reading(int handle)
{
    HANDLE copy = ::ReOpenFile(as_handle(handle), GENERIC_READ, share_all, FILE_FLAG_SEQUENTIAL_SCAN);
    if (copy == INVALID_HANDLE_VALUE)
        return fail_with_last_error();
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
    info.kind = kind_of(as_handle(handle), about.dwFileAttributes);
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
    if (inspect_kind(as_handle(handle), info) != 0) {
        close_keeping_errno(handle);
        return -1;
    }
    return handle;
}

int inspect_name(int directory, const char* name, NodeInfo& info)
{
    const int handle = open_relative(directory, name, FILE_READ_ATTRIBUTES, open_existing, 0);
    if (handle < 0)
        return -1;
    const int result = inspect(handle, info);
    close_keeping_errno(handle);
    return result;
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

int make_open_directory(int directory, const char* name, bool& created, NodeInfo* identity)
{
    created = false;
    ULONG_PTR outcome = 0;
    const int handle = open_relative(directory, name, FILE_READ_ATTRIBUTES, open_or_create, option_directory,
                                     share_all, nullptr, &outcome);
    if (handle < 0) {
        const int error = errno;
        if (error == ENOTDIR)
            errno = EEXIST;   // a file has the name
        return -1;
    }
    created = outcome == FILE_CREATED;
    // Its identity only when asked for: the kind alone costs less.
    NodeInfo info;
    const int inspected = identity != nullptr ? inspect(handle, info) : inspect_kind(as_handle(handle), info);
    if (inspected != 0) {
        close_keeping_errno(handle);
        return -1;
    }
    if (info.kind != NodeKind::directory) {
        // A link (a directory's reparse point) has the name.
        close_keeping_errno(handle);
        errno = EEXIST;
        return -1;
    }
    if (identity != nullptr)
        *identity = info;
    return handle;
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
    NTSTATUS failure = status_success;
    const int handle = open_relative(directory, name, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, open_existing,
                                     option_non_directory, share_all, &failure);
    if (handle < 0 && failure == status_sharing_violation)
        errno = EBUSY;
    return handle;
}

int open_exclusive_for_overwrite(int directory, const char* name)
{
    // With no sharing the open fails while any other handle has the file,
    // and every other open fails while this one lasts.
    NTSTATUS failure = status_success;
    const int handle = open_relative(directory, name, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, open_existing,
                                     option_non_directory, 0, &failure);
    if (handle < 0 && failure == status_sharing_violation)
        errno = EBUSY;
    return handle;
}

int create_anonymous_file(int)
{
    errno = EOPNOTSUPP;
    return -1;
}

int link_anonymous_file(int, int, const char*)
{
    errno = EOPNOTSUPP;
    return -1;
}

int rename_over(int directory, const char* from, const char* to)
{
    std::wstring wide;
    if (!to_wide(to, wide)) {
        errno = ENOENT;
        return -1;
    }
    const int handle = open_relative(directory, from, DELETE | SYNCHRONIZE, open_existing, option_non_directory);
    if (handle < 0)
        return -1;
    // The new name is relative to the directory's handle, like every other;
    // the native call takes it so (the Win32 one would make it a path).
    const std::size_t size = offsetof(FILE_RENAME_INFORMATION, FileName) + (wide.size() + 1) * sizeof(wchar_t);
    std::string bytes(size, '\0');
    FILE_RENAME_INFORMATION* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(bytes.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = as_handle(directory);
    info->FileNameLength = static_cast<ULONG>(wide.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    IO_STATUS_BLOCK io;
    const NTSTATUS status = ::NtSetInformationFile(as_handle(handle), &io, info, static_cast<ULONG>(size),
                                                   FileRenameInformation);
    const int result = status != status_success ? fail_with_status(status) : 0;
    close_keeping_errno(handle);
    return result;
}

int carry_attributes(int, const NodeInfo&)
{
    return 0;
}

unsigned long process_id()
{
    return ::GetCurrentProcessId();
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

std::vector<std::string> arguments(int argc, char** argv)
{
    std::vector<std::string> words;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        // Not to be had as UTF-16: the C runtime's split, in the ANSI code page.
        return argv_words(argc, argv);
    }
    for (int i = 0; i < count; ++i) {
        const std::wstring_view word(wide[i]);
        const std::u16string units(word.begin(), word.end());
        std::string text;
        if (utf16_to_utf8(units, text) != 0) {
            // A lone surrogate, which UTF-8 cannot carry, becomes U+FFFD.
            const int length = ::WideCharToMultiByte(CP_UTF8, 0, word.data(), static_cast<int>(word.size()),
                                                     nullptr, 0, nullptr, nullptr);
            text.assign(static_cast<std::size_t>(std::max(length, 0)), '\0');
            ::WideCharToMultiByte(CP_UTF8, 0, word.data(), static_cast<int>(word.size()), text.data(), length,
                                  nullptr, nullptr);
        }
        words.push_back(std::move(text));
    }
    ::LocalFree(wide);
    return words;
}

void write_error(std::string_view text)
{
    // A console shows UTF-16; bytes written to it would be read in its own
    // code page. Written as bytes, through the C runtime, anywhere else.
    HANDLE console = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    std::wstring wide;
    if (console != nullptr && console != INVALID_HANDLE_VALUE && ::GetConsoleMode(console, &mode) &&
        to_wide(text, wide)) {
        std::fflush(stderr);
        const wchar_t* at = wide.data();
        std::size_t left = wide.size();
        while (left > 0) {
            DWORD put = 0;
            if (!::WriteConsoleW(console, at, static_cast<DWORD>(std::min<std::size_t>(left, 8192)), &put, nullptr) ||
                put == 0)
                break;
            at += put;
            left -= put;
        }
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool windows_names()
{
    return true;
}

namespace {

// The status a console program ends with when Ctrl+C ends it.
constexpr UINT status_control_c_exit = 0xC000013Au;

// Runs on a thread of its own that the system starts for the event, and
// records it as the signal number the C runtime gives it: Ctrl+C SIGINT,
// Ctrl+Break SIGBREAK, closing the console, logging off or shutting down
// SIGTERM.
BOOL WINAPI on_control(DWORD event)
{
    int signal = SIGTERM;
    if (event == CTRL_C_EVENT)
        signal = SIGINT;
    else if (event == CTRL_BREAK_EVENT)
        signal = SIGBREAK;
    if (!record_interruption(signal))
        ::ExitProcess(status_control_c_exit);
    // The system ends the process once the handler of a close, log-off or
    // shut-down returns: wait here for the run to undo what it must and
    // end the process itself (the system gives up waiting after some
    // seconds).
    if (signal == SIGTERM)
        ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

bool install_interruption_handlers()
{
    return ::SetConsoleCtrlHandler(on_control, TRUE) != 0;
}

void remove_interruption_handlers()
{
    ::SetConsoleCtrlHandler(on_control, FALSE);
}

void end_by_interruption(int)
{
    ::ExitProcess(status_control_c_exit);
}

}  // namespace sys
