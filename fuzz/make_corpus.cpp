// Writes the fuzz targets' seed corpus:
//
//   tarvok-fuzz-corpus OUT_DIR
//
// creates OUT_DIR/index, OUT_DIR/paths, OUT_DIR/image and OUT_DIR/extract
// (which must not hold files of the same names) and fills them with small
// inputs: well-formed archives, one archive for each way an index can be
// broken, hostile names, images of odd sizes, and for the whole-run target
// folder layouts (layout.h) that the archives' names run into: links inside
// and outside, hard links, pipes, dangling and looping links, each resolved
// by the kernel and by the walk. Archives come from the test-side archive
// writer, so the corpus can be rebuilt at any time:
//
//   cmake --build build/fuzzwork --target tarvok-fuzz-corpus
//   build/fuzzwork/fuzz/tarvok-fuzz-corpus fuzz/corpus

#include "layout.h"
#include "support/archive_writer.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string out_dir;
int failures = 0;

void save(const std::string& target, const std::string& name, const std::string& bytes)
{
    const std::string folder = out_dir + "/" + target;
    ::mkdir(out_dir.c_str(), 0777);
    ::mkdir(folder.c_str(), 0777);
    if (write_file(folder + "/" + name, bytes) != 0) {
        std::perror((folder + "/" + name).c_str());
        ++failures;
    }
}

std::string u32(std::uint32_t value)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> shift)));
    return bytes;
}

// A BGRA entry: tag, 4 uninterpreted bytes, width, height, then pixels
// (pixel_bytes of them, whatever width and height say).
std::string bgra(std::uint32_t width, std::uint32_t height, std::size_t pixel_bytes)
{
    std::string image = "BGRA";
    image += "\x11\x22\x33\x44";
    image += u32(width);
    image += u32(height);
    for (std::size_t i = 0; i < pixel_bytes; ++i)
        image.push_back(static_cast<char>(i * 7 + 1));
    return image;
}

std::string good_image(std::uint32_t width, std::uint32_t height)
{
    return bgra(width, height, static_cast<std::size_t>(width) * height * 4);
}

// Knobs set by a function, so each case names only the fields it changes.
template <typename Set>
ArchiveKnobs knobs(Set set)
{
    ArchiveKnobs k;
    set(k);
    return k;
}

// An input of the whole-run target: the layout's bytes, then the archive.
void extract(const std::string& name, bool walk, const std::vector<layout::Item>& items, const std::string& archive)
{
    save("extract", name, layout::encode(walk, items) + archive);
}

// Archives for both the index and the whole-extraction targets; the latter
// gets them over an empty folder, resolved by the kernel.
void archive(const std::string& name, const std::vector<TestEntry>& entries, const ArchiveKnobs& knobs = {})
{
    const std::string bytes = build_archive(entries, knobs);
    save("index", name, bytes);
    extract(name, false, {}, bytes);
}

void archives()
{
    const std::vector<TestEntry> tree = {
        dir("a"), dir("a/b\\c"), file("a/one.txt", "hello\n"), file("a/b/c/odd", "xyz"),
        dir("d/"), file("d/five", "12345"), file("top", std::string(1, '\0')),
    };
    archive("valid-empty", {});
    archive("valid-tree", tree);
    extract("valid-tree-walk", true, {}, build_archive(tree));
    archive("valid-zero-junk", tree, knobs([](ArchiveKnobs& k) { k.zero_junk = true; }));
    archive("valid-nul-in-name", {dir(std::string("n\0x", 3)), file("n/f", "ok")});
    archive("valid-images", {file("pic.tga", good_image(2, 2)), file("one", good_image(1, 1)),
                             file("a.b", good_image(3, 0)), file("flat.x", good_image(0, 5)),
                             file("bgr", "BGR"), file("lower.bmp", "bgra" + std::string(16, 'x')),
                             file("short", bgra(2, 2, 3))});
    archive("valid-overwrite", {file("same", "long contents"), file("same", "short")});
    archive("valid-gap-and-tail", {file("f", "data")},
            knobs([](ArchiveKnobs& k) { k.gap_before_index = "GAP"; k.index_tail = "TAIL"; k.after_index = "AFTER"; }));

    // Each way the index can be broken, in the order the rules are checked.
    const std::vector<TestEntry> two = {file("x", "abc"), file("y", "defg")};
    archive("bad-short-file", two, knobs([](ArchiveKnobs& k) { k.truncate_to = 10; }));
    archive("bad-offset-in-header", two, knobs([](ArchiveKnobs& k) { k.index_offset = 8; }));
    archive("bad-index-header-past-end", two, knobs([](ArchiveKnobs& k) { k.index_offset = 0x7ffffff0; }));
    archive("bad-index-size-small", two, knobs([](ArchiveKnobs& k) { k.index_size = 16; }));
    archive("bad-index-past-end", two, knobs([](ArchiveKnobs& k) { k.index_size = 100000; }));
    archive("bad-count-too-large", two, knobs([](ArchiveKnobs& k) { k.count = 1000; }));
    archive("bad-count-billions", two, knobs([](ArchiveKnobs& k) { k.count = 0xffffffffu; }));
    archive("bad-name-length-past-end", two, knobs([](ArchiveKnobs& k) { k.name_length = NameLengthOverride{1, 60000}; }));
    archive("bad-name-cut", two, knobs([](ArchiveKnobs& k) { k.index_size = 32 + 64 + 3 + 2; }));
    archive("bad-data-overlap", two, knobs([](ArchiveKnobs& k) { k.stored_size = StoredSizeOverride{1, 100}; }));
    archive("bad-data-huge", two, knobs([](ArchiveKnobs& k) { k.stored_size = StoredSizeOverride{0, 0xffffffffu}; }));
    archive("bad-truncated-index", two, knobs([](ArchiveKnobs& k) { k.truncate_to = 40; }));

    // Hostile names, as directories and as files, among safe entries.
    std::vector<TestEntry> hostile = {dir("ok")};
    for (const char* name : {"/x", "\\x", "..", "../x", "a/../../x", "a\\..\\x", "C:x", "c:\\x", "x/..",
                             "ok/../../escape", "\x1b[31mred", "tab\there"}) {
        hostile.push_back(dir(name));
        hostile.push_back(file(name, "bad"));
    }
    hostile.push_back(file("ok/after", "still in step"));
    archive("hostile-names", hostile);
    archive("long-names", {file(std::string(1023, 'n'), "fits"), file(std::string(1024, 'm'), "too long"),
                           file(std::string(1021, 'p'), good_image(1, 1))});
    archive("missing-directory", {file("d/e/x.bin", "12345"), file("later", "not reached")});
}

// Folders laid out before the run, with archives whose names meet the
// layout; each once resolved by the kernel and once by the walk.
void layouts()
{
    using K = layout::Kind;
    struct Case {
        const char* name;
        std::vector<layout::Item> items;
        std::vector<TestEntry> entries;
    };
    const std::vector<Case> cases = {
        // Links inside are followed: l/f lands in d/f, x/x/top in top.
        {"links-inside", {{K::directory, "d"}, {K::link_d, "l"}, {K::link_self, "x"}},
         {file("l/f", "through l"), dir("l/new"), file("l/new/g", "g"), file("x/x/top", "self"),
          dir("x/l/deeper"), file("x\\l\\b", "backslashes")}},
        // Every way out is skipped, at any depth; the run goes on.
        {"links-outside",
         {{K::link_up_out, "l"}, {K::link_absolute_out, "m"}, {K::link_up_up_out, "a/l"},
          {K::link_absolute_folder, "x"}, {K::link_absolute_secret, "d/l"}},
         {file("l/f", "x"), dir("l/d/new"), dir("m"), file("m/f", "x"), dir("a/l/new"), file("a\\l\\f", "x"),
          file("x/f", "x"), dir("x"), dir("d/l"), file("d/l/f", "x"), file("ok", "still written")}},
        // A link as the last component gives way to the file, never written through.
        {"final-links-replaced",
         {{K::link_absolute_secret, "f"}, {K::link_up_secret, "l"}, {K::link_up_out, "m"},
          {K::link_absolute_out, "pic.bmp"}, {K::directory, "d"}, {K::link_f, "d/l"}, {K::link_loop, "x"}},
         {file("f", "new f"), file("l", "new l"), file("m", "new m"), file("pic.tga", good_image(1, 1)),
          file("d/l", "new d/l"), file("x", "new x")}},
        // Once l is a file, l/g is no way into d.
        {"link-replaced-then-used", {{K::directory, "d"}, {K::link_d, "l"}},
         {file("l/f", "in d"), file("l", "now a file"), file("l/g", "never in d")}},
        // A file with other names is replaced; the last name is written over.
        {"hard-links",
         {{K::file, "f"}, {K::outside_hard_link, "a"}, {K::inside_hard_link, "b"}, {K::outside_hard_link, "x"}},
         {file("a", "new a"), file("f", "new f"), file("b", "new b")}},
        {"written-in-place", {{K::file, "f"}, {K::file, "d/f"}, {K::file, "a/b"}},
         {file("f", "short"), file("d/f", std::string(100, 'L')), file("a/b", "b")}},
        {"directory-in-the-way", {{K::directory, "d"}, {K::directory, "a/b"}}, {file("x", "x"), file("d", "d")}},
        // A pipe is replaced, never opened; nor is one in the way opened.
        {"pipes", {{K::pipe, "m"}, {K::pipe, "d/f"}}, {file("m", "no reader needed"), file("d/f", "x")}},
        {"pipe-in-path", {{K::pipe, "x"}}, {file("x/f", "x")}},
        {"pipe-as-directory", {{K::pipe, "x"}}, {dir("x/y")}},
        {"dangling", {{K::link_missing, "l"}, {K::link_missing, "d/l"}}, {file("d/l", "replaces the link"), dir("l")}},
        {"dangling-path", {{K::link_missing, "l"}}, {file("l/f", "x")}},
        {"loop", {{K::link_loop, "l"}, {K::link_loop, "a/l"}}, {dir("a/l/x")}},
        {"loop-pair", {{K::link_m, "l"}, {K::link_l, "m"}}, {file("m/f", "x")}},
        {"link-to-file", {{K::file, "f"}, {K::link_f, "l"}}, {dir("l/x")}},
        // "../out" from a directory of the folder stays inside.
        {"link-up-inside", {{K::directory, "out"}, {K::link_up_out, "a/l"}}, {file("a/l/f", "lands in out")}},
        {"every-name",
         {{K::link_self, "l"}, {K::link_up_out, "d"}, {K::link_absolute_secret, "a/l"}, {K::pipe, "m"},
          {K::outside_hard_link, "f"}, {K::link_loop, "x"}, {K::link_d, "out"}},
         {file("b", "b"), dir("d/d"), file("f", "f"), file("l/x", "lx"), file("m", "m"), file("a/b", "ab"),
          file("a/f", "af"), file("a/l", "al"), file("d/f", "df"), file("pic.tga", good_image(2, 1)),
          file("out/f", "outf"), file("x", "x"), file("a", "a")}},
    };
    for (const Case& c : cases) {
        const std::string bytes = build_archive(c.entries);
        extract(std::string("layout-") + c.name, false, c.items, bytes);
        extract(std::string("layout-") + c.name + "-walk", true, c.items, bytes);
    }
}

void names()
{
    const std::vector<std::string> list = {
        "", "pic.tga", "pic", "pic.tar.gz", "x.", ".hid", "a.b/pic", "a.b\\pic", "dir/p.q", "d/", "/x", "\\x",
        "..", "../x", "a/../../x", "a\\..\\x", "C:x", "c:\\x", "x/..", "...", "a/..b", "..a/b", ":x",
        std::string("a\0/../x", 7), "\x01\x1f\x7f\x80\xff", std::string(1019, 'q'), std::string(1020, 'r'),
        std::string(1023, 's'), std::string(1024, 't'), std::string(1010, 'u') + ".x/name.ext",
    };
    for (std::size_t i = 0; i < list.size(); ++i)
        save("paths", "name-" + std::to_string(i), list[i]);
}

void images()
{
    // Three leading bytes choose the copy buffer size, the offset of the
    // entry in the archive and whether the pixels are grown from the input
    // (see fuzz_image.cpp).
    struct Case {
        const char* name;
        std::string selector;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"2x2", std::string("\x06\x00", 2), good_image(2, 2)},
        {"1x1", std::string("\x00\x10", 2), good_image(1, 1)},
        {"3x0", std::string("\x02\x03", 2), good_image(3, 0)},
        {"0x5", std::string("\x02\x03", 2), good_image(0, 5)},
        {"wide-rows-past-buffer", std::string("\x00\x05", 2), good_image(70, 3)},
        {"rows-in-groups", std::string("\x05\x01", 2), good_image(3, 9)},
        {"odd-17x3", std::string("\x03\x07", 2), good_image(17, 3)},
        {"tall-1x40", std::string("\x04\x00", 2), good_image(1, 40)},
        {"zero-width-tall", std::string("\x06\x00", 2), good_image(0, 0x56000080u)},
        {"bgr", std::string("\x06\x00", 2), "BGR"},
        {"lowercase", std::string("\x06\x00", 2), "bgra" + std::string(12, 'z')},
        {"tagged-short", std::string("\x06\x00", 2), bgra(1, 1, 0).substr(0, 10)},
        {"area-too-small", std::string("\x06\x00", 2), bgra(2, 2, 15)},
        {"area-too-large", std::string("\x06\x00", 2), bgra(2, 2, 17)},
        {"height-negative", std::string("\x06\x00", 2), bgra(0, 0x80000000u, 0)},
        {"width-negative", std::string("\x06\x00", 2), bgra(0x80000000u, 0, 0)},
        {"product-wraps", std::string("\x06\x00", 2), bgra(0x40000000u, 4, 0)},
    };
    // Grown images: rows wider than small copy buffers, and larger than 1 MiB.
    save("image", "grown-wide-rows", std::string("\x07\x03\x01", 3) + bgra(3000, 2, 7));
    save("image", "grown-past-buffer", std::string("\x0a\x00\x01", 3) + bgra(300, 1000, 13));
    save("image", "grown-odd-buffer", std::string("\x08\x09\x01", 3) + bgra(1023, 5, 3));
    for (const Case& c : cases) {
        save("image", c.name, c.selector + std::string(1, '\0') + c.data);
        extract("image-" + std::string(c.name), false, {}, build_archive({file(std::string(c.name) + ".raw", c.data)}));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argc > 0 ? argv[0] : "tarvok-fuzz-corpus");
        return 2;
    }
    out_dir = argv[1];
    archives();
    layouts();
    names();
    images();
    return failures == 0 ? 0 : 1;
}
