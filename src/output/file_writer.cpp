#include "output/file_writer.h"

#include "system/system.h"

#include <cerrno>
#include <utility>

namespace {

// Another process may put something new in the name's place after each
// removal; after this many rounds the last error stands.
constexpr int replace_attempts = 8;

bool written_in_place(const sys::NodeInfo& info)
{
    return info.kind == sys::NodeKind::regular && info.links == 1;
}

// Opens an existing regular file with one link for writing over it. The
// name may have changed since it was looked at, so the open neither follows
// a link nor waits for a pipe's reader, and what it opened is checked again.
// Returns 1 when the file is open, 0 when the name must be replaced after
// all, -1 with errno set on failure.
int open_in_place(int parent, const char* name, OutputFile& file)
{
    UniqueFd fd(sys::open_for_overwrite(parent, name));
    if (fd.fd < 0)
        return errno == ELOOP || errno == ENXIO ? 0 : -1;
    sys::NodeInfo info;
    if (sys::inspect(fd.fd, info) != 0)
        return -1;
    if (!written_in_place(info))
        return 0;
    file.old_size = info.size;
    file.fd = std::move(fd);
    return 1;
}

}  // namespace

int create_new_file(int parent, const char* name)
{
    return sys::create_file(parent, name);
}

int open_output_file(int parent, const char* name, OutputFile& file)
{
    file.old_size = 0;
    file.replaced_link = false;
    for (int attempt = 0; attempt < replace_attempts; ++attempt) {
        int fd = sys::create_file(parent, name);
        if (fd >= 0) {
            file.fd = UniqueFd(fd);
            return 0;
        }
        if (errno != EEXIST)
            return -1;
        sys::NodeInfo info;
        if (sys::inspect_name(parent, name, info) != 0) {
            if (errno == ENOENT)
                continue;   // gone again: create it
            return -1;
        }
        if (info.kind == sys::NodeKind::directory) {
            errno = EISDIR;
            return -1;
        }
        if (written_in_place(info)) {
            int opened = open_in_place(parent, name, file);
            if (opened != 0)
                return opened > 0 ? 0 : -1;
        }
        if (info.kind == sys::NodeKind::link)
            file.replaced_link = true;
        if (sys::remove_file(parent, name) != 0 && errno != ENOENT)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

int finish_output_file(OutputFile& file, std::uint64_t length)
{
    if (file.old_size > length && sys::truncate(file.fd.fd, length) != 0)
        return -1;
    return file.fd.release_and_close();
}

void discard_output_file(int parent, const char* name)
{
    sys::remove_file(parent, name);
}
