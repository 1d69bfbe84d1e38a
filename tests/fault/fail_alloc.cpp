// A preload library for the limit tests: makes allocations of one size fail
// once a number of them have been granted, as a process under a tight
// memory limit would see them fail. Read from the test's environment (the
// tool itself has no such setting):
//
//   TARVOK_FAIL_ALLOC="SIZE:GRANTED"
//
// fails every malloc of exactly SIZE bytes after the first GRANTED of them.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t size);

namespace {

std::size_t failing_size = 0;
long granted = 0;
std::atomic<long> seen{0};

__attribute__((constructor)) void start()
{
    const char* text = std::getenv("TARVOK_FAIL_ALLOC");
    if (text == nullptr)
        return;
    char* end = nullptr;
    const unsigned long long size = std::strtoull(text, &end, 10);
    if (end == text || *end != ':')
        return;
    granted = std::strtol(end + 1, nullptr, 10);
    failing_size = static_cast<std::size_t>(size);
}

}  // namespace

extern "C" void* malloc(std::size_t size)
{
    if (failing_size != 0 && size == failing_size && seen.fetch_add(1, std::memory_order_relaxed) >= granted) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
