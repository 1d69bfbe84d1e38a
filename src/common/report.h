#pragma once

#include <string_view>

// Every message the tool prints. All of them go to standard error, one line
// each. Entry names are passed already made printable (printable_name).

void report_usage(const char* program);
void report_could_not_open(std::string_view path, int error);
void report_could_not_read(std::string_view archive_path, int error);
void report_could_not_write(std::string_view name, int error);
void report_could_not_create(std::string_view name, int error);
void report_invalid_archive(std::string_view archive_path, std::string_view reason);
void report_skipping(std::string_view name, std::string_view why);
void report_out_of_memory();
