#pragma once

#include "system/system.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Which side of a copy failed, and why. error is an errno value, or 0 when
// the archive ended before the expected number of bytes could be read. A
// copy that stopped because the run was interrupted (sys::interruption())
// fails as interrupted, error 0: nothing is reported for it.
enum class IoSide { none, read, write, interrupted };

struct IoFailure {
    IoSide side = IoSide::none;
    int error = 0;
};

// Fails as interrupted when the run has been interrupted: the copy loops
// ask between pieces. Returns 0 otherwise.
[[nodiscard]] int stop_if_interrupted(IoFailure& failure);

// The chunks that copies through a buffer move are a multiple of this many
// bytes where the buffer holds one: a file written in chunks that end on
// such a boundary copies faster than one written in chunks a page short of
// it (bench/choices.md, "Chunks of a buffered copy").
inline constexpr std::size_t copy_chunk_unit = 64 << 10;

// Reads exactly bytes.size() bytes at offset, retrying short reads and EINTR.
// Returns 0, or -1 with failure filled in (error 0 on end of file).
[[nodiscard]] int pread_full(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset, IoFailure& failure);

// Reads at least minimum and at most bytes.size() bytes at offset into bytes,
// retrying short reads and EINTR; stops early at end of file or on an error
// once minimum bytes are in. Sets got to the number read. Returns 0, or -1
// with failure filled in (error 0 on end of file) when fewer than minimum
// bytes could be read.
[[nodiscard]]
int pread_at_least(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset, std::size_t minimum,
                   std::size_t& got, IoFailure& failure);

// Writes all of bytes at the current position, retrying short writes and EINTR.
[[nodiscard]] int write_full(int fd, std::span<const std::uint8_t> bytes, IoFailure& failure);

// Writes the given pieces in order at the current position (one writev where
// the kernel takes it all), retrying short writes and EINTR.
using IoPiece = sys::Piece;
[[nodiscard]] int writev_full(int fd, std::span<const IoPiece> pieces, IoFailure& failure);

// Writes the given pieces in order from file offset onwards (one pwritev
// where the kernel takes it all), retrying short writes and EINTR. The
// descriptor's position stays where it was.
[[nodiscard]] int pwritev_full(int fd, std::span<const IoPiece> pieces, std::uint64_t offset, IoFailure& failure);

// Copies length bytes from in_fd at offset to out_fd's current position,
// which is out_offset. Uses copy_file_range where the kernel and file systems
// allow it and it pays (source and destination at the same offset within a
// page), pread/write through scratch otherwise. Like copy_span_at, stops
// between pieces when the run is interrupted.
[[nodiscard]]
int copy_span(int in_fd, std::uint64_t offset, std::uint64_t length, int out_fd, std::uint64_t out_offset,
               std::span<std::uint8_t> scratch, IoFailure& failure);

// Copies length bytes from in_fd at offset to out_fd at out_offset with
// positioned reads and writes through scratch, leaving out_fd's position
// where it was, so that several threads may copy parts of one file at once.
[[nodiscard]]
int copy_span_at(int in_fd, std::uint64_t offset, std::uint64_t length, int out_fd, std::uint64_t out_offset,
                  std::span<std::uint8_t> scratch, IoFailure& failure);

// The part of scratch to read into when the bytes come from file offset
// source and go to file offset destination: placed so that neither copy runs
// at the processor's slow page offsets, and whole pages long, a multiple of
// copy_chunk_unit where scratch holds one. Leaves scratch as it is when it
// is smaller than two pages.
std::span<std::uint8_t> copy_buffer_for(std::span<std::uint8_t> scratch, std::uint64_t source,
                                        std::uint64_t destination);
