#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Which side of a copy failed, and why. error is an errno value, or 0 when
// the archive ended before the expected number of bytes could be read.
enum class IoSide { none, read, write };

struct IoFailure {
    IoSide side = IoSide::none;
    int error = 0;
};

// Reads exactly bytes.size() bytes at offset, retrying short reads and EINTR.
// Returns 0, or -1 with failure filled in (error 0 on end of file).
int pread_full(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset, IoFailure& failure);

// Writes all of bytes at the current position, retrying short writes and EINTR.
int write_full(int fd, std::span<const std::uint8_t> bytes, IoFailure& failure);

// Writes the given pieces in order at the current position (one writev where
// the kernel takes it all), retrying short writes and EINTR.
struct IoPiece {
    const std::uint8_t* data;
    std::size_t length;
};
int writev_full(int fd, std::span<const IoPiece> pieces, IoFailure& failure);

// Copies length bytes from in_fd at offset to out_fd's current position.
// Uses copy_file_range where the kernel and file systems allow it and falls
// back to pread/write through scratch otherwise.
int copy_range(int in_fd, std::uint64_t offset, std::uint64_t length, int out_fd,
               std::span<std::uint8_t> scratch, IoFailure& failure);
