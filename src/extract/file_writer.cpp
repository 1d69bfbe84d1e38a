#include "extract/file_writer.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

// Another process may put something new in the name's place after each
// look; after this many rounds the last error stands.
constexpr int replace_attempts = 8;

// Temporary names tried before giving up on EEXIST.
constexpr int temporary_attempts = 16;

// Makes every temporary name of this process a new one, on every thread.
std::atomic<unsigned long> temporary_counter{0};

[[nodiscard]] bool is_kept(const sys::NodeInfo& info, const sys::NodeInfo* keep)
{
    return keep != nullptr && info.device == keep->device && info.inode == keep->inode;
}

void start(OutputFile& file, int parent, const char* name, bool may_replace)
{
    file.fd.reset();
    file.way = OutputWay::none;
    file.parent = parent;
    file.name = name;
    file.may_replace = may_replace;
    file.replaces = false;
    file.carry = false;
    file.replaced_link = false;
    file.old_size = 0;
    file.temporary[0] = '\0';
}

void note_replaced(OutputFile& file, const sys::NodeInfo& info)
{
    file.replaces = true;
    file.replaced = info;
    // Only a file that could have been written over in place hands on its
    // attributes; one with other names keeps them for those.
    file.carry = info.kind == sys::NodeKind::regular && info.links == 1;
    file.replaced_link = info.kind == sys::NodeKind::link;
}

// Puts a temporary name no other in this process has had into file.temporary.
void next_temporary_name(OutputFile& file)
{
    std::snprintf(file.temporary, sizeof file.temporary, "%s%lx-%lx", temporary_prefix, sys::process_id(),
                  temporary_counter.fetch_add(1, std::memory_order_relaxed));
}

// Creates a file under a new temporary name in file.parent, for writing.
// Returns the descriptor, or -1 with errno set.
[[nodiscard]] int create_temporary(OutputFile& file)
{
    for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
        next_temporary_name(file);
        const int fd = sys::create_file(file.parent, file.temporary);
        if (fd >= 0)
            return fd;
        file.temporary[0] = '\0';
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Opens a file without a name in parent for file: 1 when it is open, 0
// when the file system has no such files (the file then takes its name
// from the start), -1 with errno set on any other failure.
[[nodiscard]] int open_unnamed(OutputFile& file, int parent)
{
    const int fd = sys::create_anonymous_file(parent);
    if (fd < 0)
        return errno == EOPNOTSUPP ? 0 : -1;
    file.fd = UniqueFd(fd);
    file.way = OutputWay::anonymous;
    return 1;
}

// Opens the new file that will replace what has the name: one without a
// name where anonymous and the file system has them, else one under a
// temporary name.
[[nodiscard]] int open_replacement(OutputFile& file, bool anonymous)
{
    if (anonymous) {
        const int made = open_unnamed(file, file.parent);
        if (made != 0)
            return made > 0 ? 0 : -1;
    }
    const int fd = create_temporary(file);
    if (fd < 0)
        return -1;
    file.fd = UniqueFd(fd);
    file.way = OutputWay::temporary;
    return 0;
}

// An existing regular file with one link, as info last saw it. It is
// written over in place when the request allows and nobody else has it;
// else it is to be replaced, where it could have been opened for writing,
// so that a file the process may not write is refused on either path.
enum class ExistingFile {
    in_place,   // open, to be written over in place
    replace,    // to be replaced (noted in file)
    changed,    // the name no longer holds such a file: look again
    failed,     // errno says why
};

[[nodiscard]] ExistingFile open_existing(OutputFile& file, const OutputRequest& request, const sys::NodeInfo& info)
{
    const bool in_place = request.one_write && request.size < anonymous_from && !is_kept(info, request.keep);
    UniqueFd fd(in_place ? sys::open_exclusive_for_overwrite(file.parent, file.name)
                         : sys::open_for_overwrite(file.parent, file.name));
    if (fd.fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENXIO)
            return ExistingFile::changed;   // a link or a pipe has taken the name meanwhile
        if (error != EBUSY)
            return ExistingFile::failed;
        note_replaced(file, info);   // someone else has it
        return ExistingFile::replace;
    }
    sys::NodeInfo now;
    if (sys::inspect(fd.fd, now) != 0)
        return ExistingFile::failed;
    if (now.kind != sys::NodeKind::regular)
        return ExistingFile::changed;
    if (!in_place || now.links != 1 || is_kept(now, request.keep)) {
        note_replaced(file, now);
        return ExistingFile::replace;
    }
    file.old_size = now.size;
    file.fd = std::move(fd);
    file.way = OutputWay::in_place;
    return ExistingFile::in_place;
}

// Names the finished anonymous file with a temporary name and renames that
// over the name.
[[nodiscard]] int link_and_rename(OutputFile& file)
{
    for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
        next_temporary_name(file);
        if (sys::link_anonymous_file(file.fd.fd, file.parent, file.temporary) == 0)
            break;
        file.temporary[0] = '\0';
        if (errno != EEXIST)
            return -1;
    }
    if (file.temporary[0] == '\0') {
        errno = EEXIST;
        return -1;
    }
    if (file.fd.release_and_close() != 0)
        return -1;
    if (sys::rename_over(file.parent, file.temporary, file.name) != 0)
        return -1;
    file.temporary[0] = '\0';
    return 0;
}

// Links a finished anonymous file under its name; where the name was taken
// meanwhile and may be replaced, renames it over what has it.
[[nodiscard]] int finish_anonymous(OutputFile& file)
{
    if (file.replaces) {
        if (file.carry && sys::carry_attributes(file.fd.fd, file.replaced) != 0)
            return -1;
        return link_and_rename(file);
    }
    if (sys::link_anonymous_file(file.fd.fd, file.parent, file.name) == 0)
        return file.fd.release_and_close();
    if (errno != EEXIST || !file.may_replace)
        return -1;
    sys::NodeInfo info;
    if (sys::inspect_name(file.parent, file.name, info) != 0)
        return -1;
    if (info.kind == sys::NodeKind::directory) {
        errno = EISDIR;
        return -1;
    }
    note_replaced(file, info);
    return finish_anonymous(file);
}


}  // namespace

int open_output_file(int parent, const char* name, const OutputRequest& request, OutputFile& file)
{
    start(file, parent, name, true);
    bool anonymous = request.size >= anonymous_from;
    for (int attempt = 0; attempt < replace_attempts; ++attempt) {
        sys::NodeInfo info;
        if (anonymous) {
            // A large file is written without a name whenever its name is free.
            if (sys::inspect_name(parent, name, info) != 0) {
                if (errno != ENOENT)
                    return -1;
                const int made = open_unnamed(file, parent);
                if (made != 0)
                    return made > 0 ? 0 : -1;
                anonymous = false;
                continue;
            }
        } else {
            const int fd = sys::create_file(parent, name);
            if (fd >= 0) {
                file.fd = UniqueFd(fd);
                file.way = OutputWay::created;
                return 0;
            }
            if (errno != EEXIST)
                return -1;
            if (sys::inspect_name(parent, name, info) != 0) {
                if (errno == ENOENT)
                    continue;   // gone again: create it
                return -1;
            }
        }
        if (info.kind == sys::NodeKind::directory) {
            errno = EISDIR;
            return -1;
        }
        if (info.kind == sys::NodeKind::regular && info.links == 1) {
            const ExistingFile existing = open_existing(file, request, info);
            if (existing == ExistingFile::in_place)
                return 0;
            if (existing == ExistingFile::failed)
                return -1;
            if (existing == ExistingFile::changed)
                continue;
        } else {
            note_replaced(file, info);
        }
        return open_replacement(file, anonymous);
    }
    errno = EEXIST;
    return -1;
}

int open_new_output_file(int parent, const char* name, std::uint64_t size, bool look_first, OutputFile& file)
{
    start(file, parent, name, false);
    if (size >= anonymous_from) {
        if (look_first) {
            sys::NodeInfo info;
            if (sys::inspect_name(parent, name, info) == 0) {
                errno = EEXIST;
                return -1;
            }
            if (errno != ENOENT)
                return -1;
        }
        const int made = open_unnamed(file, parent);
        if (made != 0)
            return made > 0 ? 0 : -1;
    }
    const int fd = sys::create_file(parent, name);
    if (fd < 0)
        return -1;
    file.fd = UniqueFd(fd);
    file.way = OutputWay::created;
    return 0;
}

int finish_output_file(OutputFile& file, std::uint64_t length)
{
    int status = 0;
    switch (file.way) {
    case OutputWay::none:
        break;
    case OutputWay::in_place:
        if (file.old_size > length && sys::truncate(file.fd.fd, length) != 0)
            return -1;
        status = file.fd.release_and_close();
        break;
    case OutputWay::created:
        status = file.fd.release_and_close();
        break;
    case OutputWay::anonymous:
        status = finish_anonymous(file);
        break;
    case OutputWay::temporary:
        if (file.carry && sys::carry_attributes(file.fd.fd, file.replaced) != 0)
            return -1;
        if (file.fd.release_and_close() != 0 || sys::rename_over(file.parent, file.temporary, file.name) != 0)
            return -1;
        file.temporary[0] = '\0';
        break;
    }
    if (status == 0)
        file.way = OutputWay::none;
    return status;
}

void discard_output_file(OutputFile& file)
{
    file.fd.reset();
    // Removing is best effort: the entry has failed already, and a name
    // that cannot be removed leaves nothing else to do about it.
    if (file.temporary[0] != '\0')
        (void)sys::remove_file(file.parent, file.temporary);
    file.temporary[0] = '\0';
    // A new file under the name, or one that was being written over in
    // place: either way the name holds no whole file.
    if (file.way == OutputWay::created || file.way == OutputWay::in_place)
        (void)sys::remove_file(file.parent, file.name);
    file.way = OutputWay::none;
}
