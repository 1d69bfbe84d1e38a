// Fuzz target: index validation and the entry walk, from raw archive bytes.
//
// Properties: parse_index accepts exactly the archives the independent model
// accepts, and names the model's first broken entry when it refuses one;
// read_index on the same bytes in a file agrees with it; the walk of an
// accepted index hands out every entry once, with its name inside the index
// body and its data back to back between the archive header and the index.

#include "archive/archive_index.h"
#include "oracle.h"

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int file_with(const std::uint8_t* data, std::size_t size)
{
    int fd = ::memfd_create("fuzz-index", MFD_CLOEXEC);
    FUZZ_REQUIRE(fd >= 0);
    write_all(fd, data, size);
    return fd;
}

std::string entry_prefix(std::uint32_t number)
{
    return "entry " + std::to_string(number) + " ";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const oracle::Archive model = oracle::model_archive(data, size);

    ArchiveIndex index;
    IndexError error;
    const int status = parse_index(std::span<const std::uint8_t>(data, size), index, error);
    FUZZ_REQUIRE(status == 0 || status == -1);
    FUZZ_REQUIRE((status == 0) == model.valid);
    if (status != 0) {
        FUZZ_REQUIRE(error.kind == IndexErrorKind::invalid);
        FUZZ_REQUIRE(!error.reason.empty());
        // Reasons about one entry read "entry N ...".
        const bool names_entry = error.reason.size() > 6 && error.reason.rfind("entry ", 0) == 0 &&
                                 error.reason[6] >= '1' && error.reason[6] <= '9';
        FUZZ_REQUIRE(names_entry == (model.bad_entry != 0));
        if (model.bad_entry != 0)
            FUZZ_REQUIRE(error.reason.rfind(entry_prefix(model.bad_entry), 0) == 0);
    }

    // The same bytes read from a file must give the same verdict, sizes and names.
    {
        int fd = file_with(data, size);
        ArchiveIndex from_file;
        IndexError file_error;
        const int file_status = read_index(fd, from_file, file_error);
        ::close(fd);
        FUZZ_REQUIRE(file_status == status);
        FUZZ_REQUIRE(file_error.kind == error.kind);
        FUZZ_REQUIRE(file_error.reason == error.reason);
        if (status == 0) {
            FUZZ_REQUIRE(from_file.names_size == index.names_size);
            FUZZ_REQUIRE(from_file.layout.count == index.layout.count);
            FUZZ_REQUIRE(std::memcmp(from_file.names.get(), index.names.get(), index.names_size) == 0);
            FUZZ_REQUIRE(std::memcmp(from_file.sizes.get(), index.sizes.get(),
                                     sizeof(std::uint32_t) * index.layout.count) == 0);
        }
    }
    if (status != 0)
        return 0;

    FUZZ_REQUIRE(index.layout.index_offset == model.index_offset);
    FUZZ_REQUIRE(index.layout.index_size == model.index_size);
    FUZZ_REQUIRE(index.layout.count == model.entries.size());
    const std::uint64_t names_offset = model.index_offset + 32 + static_cast<std::uint64_t>(index.layout.count) * 32;
    FUZZ_REQUIRE(index.names_size == model.index_offset + model.index_size - names_offset);
    FUZZ_REQUIRE(std::memcmp(index.names.get(), data + names_offset, index.names_size) == 0);

    const std::uint8_t* names_begin = index.names.get();
    const std::uint8_t* body_end = names_begin + index.names_size;
    EntryCursor cursor;
    ArchiveEntry entry;
    std::uint64_t walked = 0;
    std::uint64_t data_end = 16;
    const char* previous_name_end = reinterpret_cast<const char*>(names_begin);
    while (next_entry(index, cursor, entry)) {
        FUZZ_REQUIRE(walked < model.entries.size());
        const oracle::Entry& expected = model.entries[walked];
        ++walked;
        FUZZ_REQUIRE(entry.number == walked);
        const auto* name = reinterpret_cast<const std::uint8_t*>(entry.name.data());
        FUZZ_REQUIRE(name >= names_begin && name + entry.name.size() <= body_end);
        // Each name follows the previous one directly, after its 2-byte length.
        FUZZ_REQUIRE(entry.name.data() == previous_name_end + 2);
        previous_name_end = entry.name.data() + entry.name.size();
        FUZZ_REQUIRE(entry.name == expected.name);
        FUZZ_REQUIRE(entry.size == expected.size);
        FUZZ_REQUIRE(entry.data_offset == data_end);
        FUZZ_REQUIRE(entry.data_offset == expected.data_offset);
        data_end += entry.size;
        FUZZ_REQUIRE(data_end <= index.layout.index_offset);
    }
    FUZZ_REQUIRE(walked == model.entries.size());
    FUZZ_REQUIRE(!next_entry(index, cursor, entry));
    return 0;
}
