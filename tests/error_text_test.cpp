#include "system/system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

// Every reason a message can give reads the same on every system: Linux's
// wording, whatever the C runtime of the build would say.
TEST(ErrorText, ReadsAsOnLinuxForEveryReasonTheToolGives)
{
    struct Case {
        int error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {EEXIST, "File exists"},
        {ENOTDIR, "Not a directory"},
        {EISDIR, "Is a directory"},
        {ENOTEMPTY, "Directory not empty"},
        {ENOSPC, "No space left on device"},
        {EROFS, "Read-only file system"},
        {EIO, "Input/output error"},
        {EFBIG, "File too large"},
        {EMFILE, "Too many open files"},
        {EBADF, "Bad file descriptor"},
        {EINVAL, "Invalid argument"},
        {ENOSYS, "Function not implemented"},
        {ENAMETOOLONG, "File name too long"},
        {ENOMEM, "Cannot allocate memory"},
        {EXDEV, "Invalid cross-device link"},
        {ELOOP, "Too many levels of symbolic links"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(sys::error_text(c.error)), c.text) << c.error;
}
