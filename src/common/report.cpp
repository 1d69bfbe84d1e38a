#include "common/report.h"

#include "system/system.h"

#include <cstdio>

namespace {

// strerror for a system error, or the reason for a file that ended early.
const char* reason_text(int error)
{
    return error == 0 ? "unexpected end of file" : sys::error_text(error);
}

// Prints one line through the seam, which shows it on a console as the
// text its bytes spell.
void say(const char* what, std::string_view subject, std::string_view why)
{
    char line[4096];
    const int length = std::snprintf(line, sizeof line, "%s %.*s (%.*s)\n", what, static_cast<int>(subject.size()),
                                     subject.data(), static_cast<int>(why.size()), why.data());
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof line) {
        sys::write_error(std::string_view(line, static_cast<std::size_t>(length)));
        return;
    }
    // Longer than any name the run makes: only an archive's path can be.
    std::fprintf(stderr, "%s %.*s (%.*s)\n", what, static_cast<int>(subject.size()), subject.data(),
                 static_cast<int>(why.size()), why.data());
}

}  // namespace

void report_usage(const char* program)
{
    std::fprintf(stderr, "tarvok v1.0\n\nusage: %s <input>\n", program);
}

void report_could_not_open(std::string_view path, int error)
{
    say("Could not open", path, reason_text(error));
}

void report_could_not_read(std::string_view archive_path, int error)
{
    say("Could not read", archive_path, reason_text(error));
}

void report_could_not_write(std::string_view name, int error)
{
    say("Could not write", name, reason_text(error));
}

void report_could_not_create(std::string_view name, int error)
{
    say("Could not create", name, reason_text(error));
}

void report_invalid_archive(std::string_view archive_path, std::string_view reason)
{
    say("Invalid archive", archive_path, reason);
}

void report_skipping(std::string_view name, std::string_view why)
{
    say("Skipping", name, why);
}

void report_out_of_memory()
{
    std::fputs("Out of memory\n", stderr);
}
