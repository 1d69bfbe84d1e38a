#include "output/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_output_file(const char* path)
{
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

void discard_output_file(const char* path)
{
    struct stat info;
    if (::lstat(path, &info) != 0)
        return;
    if (S_ISREG(info.st_mode)) {
        ::unlink(path);
        return;
    }
    if (S_ISLNK(info.st_mode) && ::stat(path, &info) == 0 && S_ISREG(info.st_mode))
        (void)::truncate(path, 0);
}
