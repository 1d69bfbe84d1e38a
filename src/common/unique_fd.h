#pragma once

#include "system/system.h"

// Owns one file descriptor (a handle on Windows) and closes it when it goes out of scope.
// Call release_and_close() where the result of close() matters.
struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int value) : fd(value) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    // Closes the descriptor, leaving errno as it was: a descriptor let go
    // on the way out of a failed call never changes that call's reason.
    void reset()
    {
        if (fd >= 0)
            sys::close_keeping_errno(fd);
        fd = -1;
    }

    // Closes the descriptor and returns close()'s result (0, or -1 with errno set).
    [[nodiscard]] int release_and_close()
    {
        int value = fd;
        fd = -1;
        return value >= 0 ? sys::close(value) : 0;
    }
};
