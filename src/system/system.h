#pragma once

// The calls that differ between the systems tarvok runs on, behind one
// small interface: system_posix.cpp implements it with Linux system calls,
// system_windows.cpp with the Windows API, and the build picks one;
// system_common.cpp holds what both share. Nothing else in the tool talks
// to the system directly.
//
// Handles are ints, -1 meaning none: file descriptors on Linux; on Windows
// the value of a HANDLE, which 64-bit Windows keeps within 32 bits so that
// it survives the round trip through int (and INVALID_HANDLE_VALUE is -1).
// Every call that fails returns -1 (or says so otherwise where noted) with
// errno set to the C library's code for the reason, so that strerror gives
// the same text on every system. Names inside a directory are single
// components, zero-terminated bytes; paths use '/' between components.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

// What a name in a directory is. A symbolic link, or on Windows any
// reparse point (junction, mount point), counts as a link: it is never
// followed by these calls.
enum class NodeKind { directory, regular, link, other };

struct NodeInfo {
    NodeKind kind = NodeKind::other;
    std::uint64_t size = 0;
    std::uint64_t links = 1;    // names the file has
    std::uint64_t device = 0;   // with inode: the file's identity while it exists
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;     // permission bits (0 where the system has none)
    std::uint32_t owner = 0;    // user and group (0 where the system has none)
    std::uint32_t group = 0;
};

// One piece of a gathered write.
struct Piece {
    const std::uint8_t* data;
    std::size_t length;
};

// The most bytes one read, write or copy call moves, and the most pieces
// one gathered write takes.
constexpr std::uint64_t max_transfer = 0x7ffff000;
constexpr std::size_t max_pieces = 1024;

// The processors this process may run on (at least 1), and how many
// handles it may hold open at once (UINT64_MAX when the system sets no limit).
unsigned usable_cpus();
std::uint64_t handle_limit();

// Raises the process's limit on open handles as far as the system lets it
// (on Linux the soft RLIMIT_NOFILE to the hard one; nothing on Windows).
// Returns 0, or -1 when it could not.
[[nodiscard]] int raise_handle_limit();

// How many handles the process holds open now, near enough (0 where the
// system sets no limit to compare it with).
std::uint64_t open_handles();

// Makes the process's table of handles hold at least count at once, by
// copying handle to the number count - 1 and closing the copy: on Linux a
// table that threads share grows only after a grace period of the kernel's
// (milliseconds, during which every thread opening a file waits), so a run
// grows it once before its threads start. Nothing on Windows. Returns 0,
// or -1 with errno set when the table could not grow (nothing else is
// changed).
[[nodiscard]] int reserve_handles(int handle, std::uint64_t count);

// A thread started by start_thread, joined once by join_thread.
struct Thread {
    std::uintptr_t id = 0;
};

// Starts a thread running function(context). Returns 0, or -1 with errno
// set (EAGAIN when the system has no room for another task) and no thread.
[[nodiscard]] int start_thread(Thread& thread, void (*function)(void*), void* context);

// Waits for the thread to end.
void join_thread(Thread& thread);

[[nodiscard]] int close(int handle);

// Closes the handle and leaves errno as it was: for letting a handle go on
// the way out of a call that failed, whose reason must survive the close.
void close_keeping_errno(int handle);

// Opens the archive at path (from the current directory) for reading.
// A directory gives EISDIR.
[[nodiscard]] int open_archive(const char* path);

// Whether the open file is to be read front to back, once, having no size
// to find its end by: on Linux anything but a regular file or a directory
// (a pipe, a socket, a character or block device), on Windows a pipe or a
// character device.
bool is_stream(int handle);

// Reads up to length bytes from the handle's position on, moving it: the
// count, 0 at the end of the stream, or -1.
[[nodiscard]] std::int64_t read_next(int handle, void* buffer, std::size_t length);

// A new, empty file open for reading and writing that no name leads to, so
// that nothing is left behind however the run ends: on Linux made with
// O_TMPFILE in $TMPDIR (or /tmp when it is unset or empty), else made
// there by name and unlinked at once; on Windows in the temporary folder,
// deleted when its last handle closes. reopen_for_reading works on it.
[[nodiscard]] int create_temporary_file();

// How many more bytes the process may write to the file system that holds
// the open file, as the system counts them (on Linux the blocks free to
// unprivileged users, on Windows the space under the user's quota).
// Returns 0 with bytes set, or -1 with errno set when it cannot tell.
[[nodiscard]] int free_space(int handle, std::uint64_t& bytes);

// A second handle for reading the file open as handle, with a position and
// read-ahead of its own, so that threads reading different parts of it do
// not upset each other. -1 with errno set when the system cannot give one.
[[nodiscard]] int reopen_for_reading(int handle);

// Reads up to length bytes at offset: the count, 0 at end of file, or -1.
// Neither moves nor depends on a shared position.
[[nodiscard]] std::int64_t read_at(int handle, void* buffer, std::size_t length, std::uint64_t offset);

// Writes pieces (at most max_pieces, together at most max_transfer bytes)
// in order at the file's position: the count written, which may be short,
// or -1.
[[nodiscard]] std::int64_t write_pieces(int handle, const Piece* pieces, std::size_t count);

// The same from file offset offset on, leaving the file's position where
// it was.
[[nodiscard]] std::int64_t write_pieces_at(int handle, const Piece* pieces, std::size_t count, std::uint64_t offset);

// Lets the kernel copy up to length bytes at in_offset of in to out's
// position: the count copied, 0 when it would not say, or -1. ENOSYS,
// EXDEV, EINVAL and the like mean the kernel does not copy for this pair
// (and never does on Windows); plain reads and writes can still.
[[nodiscard]] std::int64_t copy_range(int in, std::uint64_t in_offset, int out, std::size_t length);

// Hints: the file will be read mostly front to back; length bytes at
// offset will be read soon. Nothing fails.
void hint_sequential(int handle);
void hint_will_read(int handle, std::uint64_t offset, std::uint64_t length);

// Whether the page holding offset of the file is in the page cache: 1 when
// it is, 0 when it is not, -1 when the system cannot tell (always on
// Windows). Looks only; reads nothing in.
[[nodiscard]] int page_is_cached(int handle, std::uint64_t offset);

// Cuts the file to length bytes.
[[nodiscard]] int truncate(int handle, std::uint64_t length);

// Facts about the open file or directory.
[[nodiscard]] int inspect(int handle, NodeInfo& info);

// The current directory, open for looking up and creating names beneath it.
[[nodiscard]] int open_current_directory();

// A second handle on the directory open as directory.
[[nodiscard]] int reopen_directory(int directory);

// Opens the directory at path below root in one call, with the kernel
// keeping the lookup beneath root: links are followed only while they stay
// there, and leaving gives EXDEV. ENOSYS or EPERM when the system has no
// such lookup or refuses it (always ENOSYS on Windows); EAGAIN when a
// concurrent rename disturbed it.
[[nodiscard]] int open_directory_beneath(int root, const char* path);

// The same, following no symbolic link at all: ELOOP when one is on the way.
[[nodiscard]] int open_directory_below(int directory, const char* path);

// Opens name in directory without following it, whatever it is, and tells
// what it is: info's kind, size and links (its identity, device and inode,
// is inspect's to tell). A directory's handle serves as the directory
// argument of the calls here; a link's for read_link.
[[nodiscard]] int open_node(int directory, const char* name, NodeInfo& info);

// What a name is, without following it.
[[nodiscard]] int inspect_name(int directory, const char* name, NodeInfo& info);

// The target of the link open as handle, as far as containment needs it:
// '/' between components, and beginning with '/' when the target is
// absolute in any way (on Windows: a drive, a volume, a junction or mount
// point, or any reparse point that is not a relative symbolic link).
// Returns its length (not zero-terminated), or -1.
[[nodiscard]] std::int64_t read_link(int handle, char* target, std::size_t size);

[[nodiscard]] int make_directory(int directory, const char* name);

// Makes the directory name in directory unless it is there already, and
// opens it as open_node would, in one call where the system has one (each
// lookup on Windows costs more the deeper the directory lies). Returns the
// handle, with created telling whether this call made the directory (also
// when it then fails); -1 with errno EEXIST when something else has the
// name (a file, a link), or why the directory could not be made. When
// identity is given, it gets what inspect gives for the directory.
[[nodiscard]] int make_open_directory(int directory, const char* name, bool& created, NodeInfo* identity = nullptr);
[[nodiscard]] int remove_directory(int directory, const char* name);

// Removes the name itself; a link goes, not what it points to.
[[nodiscard]] int remove_file(int directory, const char* name);

// Creates name as a new, empty file for writing (mode 0666 less the umask
// on Linux), only where nothing has the name, not even a dangling link:
// EEXIST otherwise.
[[nodiscard]] int create_file(int directory, const char* name);

// Opens the existing file name for writing over it from its first byte,
// never through a link (ELOOP) and never waiting for a pipe's reader
// (ENXIO); callers check with inspect what they got. EBUSY when another
// holds the file so that it cannot be opened now (a lease, no sharing, a
// program running from it).
[[nodiscard]] int open_for_overwrite(int directory, const char* name);

// Opens the existing file name for writing over it from its first byte, as
// open_for_overwrite does, but only while no other handle or mapping has
// the file open, and so that anyone who opens it meanwhile waits until it
// is closed (Linux: an exclusive write lease; an opener that does not wait
// gets EWOULDBLOCK) or is refused (Windows: no sharing). EBUSY when the
// file is in use or cannot be held so; what else has it is left alone.
[[nodiscard]] int open_exclusive_for_overwrite(int directory, const char* name);

// Creates a file without a name in directory, open for writing (mode 0666
// less the umask), that vanishes when closed unless link_anonymous_file
// names it. EOPNOTSUPP where the file system has no such files (always on
// Windows).
[[nodiscard]] int create_anonymous_file(int directory);

// Gives the anonymous file open as handle the name in directory, only
// where nothing has it: EEXIST otherwise.
[[nodiscard]] int link_anonymous_file(int handle, int directory, const char* name);

// Renames from to to, both in directory, replacing whatever non-directory
// has the name to, in one step: anyone looking finds the old file or the
// new one under to, never neither.
[[nodiscard]] int rename_over(int directory, const char* from, const char* to);

// Gives the open file the permission bits, and where the process may set
// them the owner and group, that info describes. Nothing fails for want of
// the right to change the owner; on Windows it does nothing.
[[nodiscard]] int carry_attributes(int handle, const NodeInfo& info);

// A number for this process, which no other running process has.
unsigned long process_id();

// Whether names in the directory that differ only in letter case may name
// one file.
bool folds_case(int directory);

// The file systems whose ways with many small files the choice of workers
// knows, and the rest.
enum class FileSystemKind { other, ext4, xfs, btrfs, tmpfs };

// The kind of the file system that holds the directory open as directory
// (other when the system cannot tell).
FileSystemKind file_system_kind(int directory);

// The text for an errno value, as the C library of Linux words it, so that
// messages read the same on every system.
const char* error_text(int error);

// The program's arguments, argv[0] first, as UTF-8 like every other name:
// on Linux argv as it is; on Windows the command line as the system keeps
// it, in UTF-16, since argv there holds it in the ANSI code page, which may
// lack a name's characters. Empty when they cannot be had.
std::vector<std::string> arguments(int argc, char** argv);

// Writes text (one or more whole lines) to standard error. Where standard
// error is a Windows console, the text is shown as what its UTF-8 says
// (other bytes in the ANSI code page, as names are opened); anywhere else
// its bytes go out as they are (Windows' C runtime ending lines in CR LF).
void write_error(std::string_view text);
// Interruption. watch_interruptions makes SIGINT, SIGTERM and SIGHUP (on
// Windows: Ctrl+C, Ctrl+Break and closing the console) only record that
// they came, forgets any recorded before, and ignores SIGPIPE, so that a
// message that cannot be written is lost instead of ending the process. A
// signal the process was started with ignored stays ignored. A second
// signal while one is recorded ends the process at once, by that signal.
// stop_watching_interruptions puts back what was there before; the record
// stays. interruption() is the signal recorded, 0 while none is; it may be
// asked from any thread. end_by_interruption ends the process by signal as
// if nothing had handled it (the shell sees 128 + signal); on Windows with
// the console's status for Ctrl+C. It does not return.
void watch_interruptions();
void stop_watching_interruptions();
int interruption();
[[noreturn]] void end_by_interruption(int signal);

// Whether this system's file names follow Windows' rules (reserved device
// names, streams, and so on), which the path judge then applies as well.
bool windows_names();

}  // namespace sys
