// Real short writes and interrupted calls, in process: a blocking write to a
// full pipe that a signal interrupts returns the bytes written so far (or
// EINTR when there were none). libfiu can only shorten a writev by dropping
// whole pieces, so this is where a single-piece write is cut mid-buffer.
// The writers must carry on until every byte is through, in order.

#include "common/io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> interruptions{0};

void count_interruption(int)
{
    interruptions.fetch_add(1, std::memory_order_relaxed);
}

struct Interrupter {
    struct sigaction previous {};
    Interrupter()
    {
        struct sigaction action {};
        action.sa_handler = count_interruption;
        action.sa_flags = 0;   // no SA_RESTART: blocked writes return early
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &previous);
        itimerval every{{0, 2000}, {0, 2000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~Interrupter()
    {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous, nullptr);
    }
};

// Reads the pipe slowly in a thread that never takes the signal, so the
// writer keeps blocking on a full pipe and keeps being interrupted.
std::string drain_slowly(int fd)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    std::string got;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return got;
        got.append(buffer, static_cast<std::size_t>(n));
        ::usleep(300);
    }
}

std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Runs write (which writes to the given descriptor) against a pipe that a
// slow reader drains while a timer keeps interrupting the writer, and
// returns what came out of the pipe.
std::string write_interrupted(const std::function<int(int fd, IoFailure& failure)>& write)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::string received;
    std::thread reader([&] { received = drain_slowly(fds[0]); });
    int status;
    IoFailure failure;
    interruptions = 0;
    {
        Interrupter interrupter;
        status = write(fds[1], failure);
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(status, 0) << std::strerror(failure.error);
    // The write really was interrupted, many times.
    EXPECT_GT(interruptions.load(), 10);
    return received;
}

TEST(ShortWrites, OnePieceIsWrittenWhole)
{
    const std::string data = pattern(4 << 20, 1);
    std::string received = write_interrupted([&data](int fd, IoFailure& failure) {
        return write_full(fd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                            data.size()),
                          failure);
    });
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST(ShortWrites, ManyPiecesAreWrittenWholeAndInOrder)
{
    // Pieces of odd sizes, so cuts fall inside pieces and between them.
    std::vector<std::string> parts;
    std::string joined;
    for (unsigned i = 0; i < 300; ++i) {
        parts.push_back(pattern(1 + (i * 7919) % 30000, i));
        joined += parts.back();
    }
    std::vector<IoPiece> pieces;
    for (const std::string& part : parts)
        pieces.push_back(IoPiece{reinterpret_cast<const std::uint8_t*>(part.data()), part.size()});
    std::string received =
        write_interrupted([&pieces](int fd, IoFailure& failure) { return writev_full(fd, pieces, failure); });
    EXPECT_EQ(received.size(), joined.size());
    EXPECT_TRUE(received == joined);
}

}  // namespace
