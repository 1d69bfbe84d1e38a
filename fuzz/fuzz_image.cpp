// Fuzz target: image selection, the BMP header and the BMP writer.
//
// Input: byte 0 picks the size of the copy buffer, byte 1 the number of
// archive bytes before the entry, byte 2 whether the entry is taken as given
// (even) or grown (odd): its first 16 bytes as the header and a pixel area of
// exactly width x height x 4 bytes (up to 2 MiB), cycling through the rest of
// the input, so that images wider and larger than the copy buffer are made.
// The entry is placed at the very end of an in-memory archive, so that any
// read past it fails.
// Properties: classify_entry converts exactly the entries the independent
// model converts, and decides the same from the first 16 bytes as from all of
// them; build_bmp_header gives every field its value; write_bmp writes
// exactly stored size + 38 bytes, equal byte for byte to the model's BMP
// (header, then the rows bottom row first).

#include "image/bgra_image.h"
#include "image/bmp_writer.h"
#include "oracle.h"

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t scratch_sizes[] = {4, 7, 16, 20, 64, 100, 4096, 8192, 12288, 65536, 1 << 20};
constexpr std::uint64_t largest_grown_area = 2 << 20;

int memory_file(const char* name)
{
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    FUZZ_REQUIRE(fd >= 0);
    return fd;
}

std::string contents(int fd)
{
    struct stat info;
    FUZZ_REQUIRE(::fstat(fd, &info) == 0);
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        FUZZ_REQUIRE(got > 0);
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size)
{
    if (input_size < 3)
        return 0;
    const std::size_t scratch_size = scratch_sizes[input[0] % std::size(scratch_sizes)];
    const std::size_t before = input[1];
    std::vector<std::uint8_t> grown;
    const std::uint8_t* data = input + 3;
    std::size_t size = input_size - 3;
    if ((input[2] & 1) != 0 && size >= 16) {
        const std::uint64_t area = static_cast<std::uint64_t>(oracle::le32(data + 8)) * oracle::le32(data + 12) * 4;
        if (area > largest_grown_area)
            return 0;
        grown.assign(data, data + 16);
        const std::size_t rest = size - 16;
        for (std::uint64_t i = 0; i < area; ++i)
            grown.push_back(rest == 0 ? std::uint8_t{0x5a} : data[16 + i % rest]);
        data = grown.data();
        size = grown.size();
    }
    const auto stored_size = static_cast<std::uint32_t>(size);

    const std::string expected = oracle::model_bmp(data, size);
    const bool tagged = size >= 4 && std::memcmp(data, "BGRA", 4) == 0;

    BgraImage image;
    const ImageKind kind = classify_entry(std::span<const std::uint8_t>(data, size), size, image);
    FUZZ_REQUIRE((kind == ImageKind::image) == !expected.empty());
    FUZZ_REQUIRE((kind == ImageKind::untagged) == !tagged);

    // The extractor classifies from the start of the data only.
    for (std::size_t head : {std::size_t{16}, std::size_t{17}, std::size_t{64}}) {
        if (size < head)
            continue;
        BgraImage from_head;
        FUZZ_REQUIRE(classify_entry(std::span<const std::uint8_t>(data, head), size, from_head) == kind);
        if (kind == ImageKind::image)
            FUZZ_REQUIRE(from_head.width == image.width && from_head.height == image.height);
    }
    if (kind != ImageKind::image)
        return 0;

    FUZZ_REQUIRE(image.width == oracle::le32(data + 8));
    FUZZ_REQUIRE(image.height == oracle::le32(data + 12));

    std::uint8_t header[bmp_header_size];
    std::memset(header, 0xa5, sizeof header);
    build_bmp_header(header, image, stored_size);
    FUZZ_REQUIRE(header[0] == 'B' && header[1] == 'M');
    FUZZ_REQUIRE(oracle::le32(header + 2) == stored_size + 38u);
    FUZZ_REQUIRE(oracle::le32(header + 6) == 0);
    FUZZ_REQUIRE(oracle::le32(header + 10) == 54);
    FUZZ_REQUIRE(oracle::le32(header + 14) == 40);
    FUZZ_REQUIRE(oracle::le32(header + 18) == image.width);
    FUZZ_REQUIRE(oracle::le32(header + 22) == image.height);
    FUZZ_REQUIRE(oracle::le16(header + 26) == 1);
    FUZZ_REQUIRE(oracle::le16(header + 28) == 32);
    for (std::size_t i = 30; i < bmp_header_size; ++i)
        FUZZ_REQUIRE(header[i] == 0);
    FUZZ_REQUIRE(std::memcmp(header, expected.data(), bmp_header_size) == 0);

    // Write the BMP from an archive whose last bytes are the entry.
    const int archive = memory_file("fuzz-image-archive");
    const std::vector<std::uint8_t> padding(before, 0xee);
    write_all(archive, padding.data(), padding.size());
    write_all(archive, data, size);
    const int out = memory_file("fuzz-image-bmp");
    std::vector<std::uint8_t> scratch(scratch_size, 0xcc);
    IoFailure failure;
    const int status = write_bmp(out, archive, before, stored_size, image, scratch, failure);
    FUZZ_REQUIRE(status == 0);
    FUZZ_REQUIRE(failure.side == IoSide::none);
    const std::string written = contents(out);
    ::close(out);
    ::close(archive);
    FUZZ_REQUIRE(written.size() == static_cast<std::size_t>(stored_size) + 38);
    FUZZ_REQUIRE(written == expected);
    return 0;
}
