// The part of the seam that is the same on every platform, built on both;
// what differs stays in system_posix.cpp and system_windows.cpp.

#include "system/system.h"

#include "system/system_common.h"

#include <atomic>
#include <cerrno>
#include <new>

namespace sys {

namespace {

// What a new thread is to run, handed to it through the platform's start.
struct ThreadStart {
    void (*function)(void*);
    void* context;
};

// The interruption recorded, as a signal number, 0 while none; written by
// the platform's handler on whichever thread the signal or console event
// lands, read by every thread of the run.
std::atomic<int> recorded{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

bool watching = false;

}  // namespace

void run_thread_start(void* start)
{
    const ThreadStart what = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    what.function(what.context);
}

int start_thread(Thread& thread, void (*function)(void*), void* context)
{
    ThreadStart* start = new (std::nothrow) ThreadStart{function, context};
    if (start == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (launch_thread(thread, start) != 0) {
        const int error = errno;
        delete start;
        errno = error;
        return -1;
    }
    return 0;
}

void close_keeping_errno(int handle)
{
    const int error = errno;
    // The handle is gone whatever close says, and the reason the caller
    // is failing with matters more than why the close failed.
    (void)close(handle);
    errno = error;
}

bool record_interruption(int signal)
{
    int none = 0;
    return recorded.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

void watch_interruptions()
{
    recorded.store(0, std::memory_order_relaxed);
    if (!watching)
        watching = install_interruption_handlers();
}

void stop_watching_interruptions()
{
    if (watching)
        remove_interruption_handlers();
    watching = false;
}

int interruption()
{
    return recorded.load(std::memory_order_relaxed);
}

std::vector<std::string> argv_words(int argc, char** argv)
{
    std::vector<std::string> words;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        words.emplace_back(argv[i]);
    return words;
}

}  // namespace sys
