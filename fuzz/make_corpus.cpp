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
// by the kernel and by the walk, and archives of dozens of entries where the
// order the workers finish in could show: the same name twice, a file and
// then something below it, a failure in the middle, images beside .bmp
// names, one directory reached through a link and directly, a link given
// way to a file that later entries go through. Archives come from the
// test-side archive writer, so the corpus can be rebuilt at any time:
//
//   cmake --build build/debug --target tarvok-fuzz-corpus
//   build/debug/fuzz/tarvok-fuzz-corpus fuzz/corpus

#include "layout.h"
#include "support/archive_writer.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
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

// The longest input run.sh lets the fuzzer use for the whole-run target; a
// longer seed would be cut, and its index with it.
constexpr std::size_t extract_max_len = 4096;

// An input of the whole-run target: the layout's bytes, then the archive;
// workers is the thread count of the run compared with the one after another.
void extract(const std::string& name, bool walk, const std::vector<layout::Item>& items, const std::string& archive,
             unsigned workers = 4)
{
    const std::string input = layout::encode(walk, items, workers) + archive;
    if (input.size() > extract_max_len) {
        std::fprintf(stderr, "extract seed %s: %zu bytes, more than %zu\n", name.c_str(), input.size(),
                     extract_max_len);
        ++failures;
    }
    save("extract", name, input);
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
        extract(std::string("layout-") + c.name + "-walk", true, c.items, bytes, 8);
    }
}

// "prefix" and i in two digits.
std::string numbered(const std::string& prefix, int i)
{
    return prefix + static_cast<char>('0' + i / 10 % 10) + static_cast<char>('0' + i % 10);
}

// count small files spread over the directories in turn (which the archive
// or the layout must make), named by prefix and number, 1 to 7 bytes each.
std::vector<TestEntry> small_files(const std::vector<std::string>& directories, const std::string& prefix, int count)
{
    std::vector<TestEntry> entries;
    for (int i = 0; i < count; ++i) {
        const std::string& directory = directories[static_cast<std::size_t>(i) % directories.size()];
        const std::string name = numbered(prefix, i);
        entries.push_back(file(directory.empty() ? name : directory + "/" + name,
                               std::string(static_cast<std::size_t>(i % 7 + 1), static_cast<char>('a' + i % 26))));
    }
    return entries;
}

std::vector<TestEntry> joined(std::initializer_list<std::vector<TestEntry>> parts)
{
    std::vector<TestEntry> all;
    for (const std::vector<TestEntry>& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Archives of dozens of entries whose outcome depends on their order, so a
// run on worker threads that let a later entry overtake an earlier one would
// end otherwise than the run one after another; each resolved by the kernel
// and by the walk, with different worker counts.
void parallel()
{
    using K = layout::Kind;
    struct Case {
        const char* name;
        std::vector<layout::Item> items;
        std::vector<TestEntry> entries;
        unsigned workers;        // with the kernel's lookup
        unsigned walk_workers;   // with the walk
    };
    const std::vector<std::string> three = {"p", "q", "r"};
    const std::vector<TestEntry> make_three = {dir("p"), dir("q"), dir("r")};
    const std::vector<Case> cases = {
        // Dozens of small files over a few directories and the top.
        {"many-small", {},
         joined({make_three, small_files({"p", "q", "r", ""}, "f", 48)}), 4, 8},
        // The same name again right after and far after: the last one wins,
        // shorter than the one before; stems that differ only in extension.
        {"same-name-near-and-far", {},
         joined({{dir("d"), file("d/n", "first, the longest"), file("d/n", "second"), file("d/s.txt", "s.txt")},
                 small_files({"d", ""}, "g", 24),
                 {file("d/s.dat", "s.dat"), file("d/n", "3rd"), file("d\\n", "4th, by the other separator"),
                  file("./d//n", "fifth"), file("top", "top one"), file("top", "top two")}}),
         2, 7},
        // A file, then a directory below it: the run stops there, the files
        // after it are not left behind.
        {"file-then-directory-below", {},
         joined({make_three, small_files(three, "a", 20), {file("q/x", "in the way"), dir("q/x/y")},
                 small_files(three, "b", 20)}),
         4, 8},
        {"file-then-file-below", {},
         joined({make_three, small_files(three, "a", 20), {file("r/x", "in the way"), file("r/x/y", "never")},
                 small_files(three, "b", 20)}),
         3, 6},
        // A directory in the way of a file, from the layout and from the
        // archive, in the middle of many entries.
        {"directory-in-the-way-of-a-file", {{K::directory, "a/b"}},
         joined({make_three, small_files({"p", "q", "a", ""}, "c", 24),
                 {file("a/b", "onto a directory"), file("../after", "refused after the failure")},
                 small_files({"p", "q", "a", ""}, "e", 20)}),
         4, 2},
        {"made-directory-in-the-way", {},
         joined({make_three, {dir("q/z")}, small_files(three, "c", 24), {file("q/z", "onto a directory")},
                 small_files(three, "e", 20)}),
         8, 5},
        // A file in the way of a directory, from the layout and from the
        // archive.
        {"file-in-the-way-of-a-directory", {{K::file, "f"}, {K::directory, "d"}},
         joined({small_files({"d", ""}, "h", 24), {dir("f/g")}, small_files({"d", ""}, "i", 20)}), 4, 1},
        {"made-file-in-the-way", {},
         joined({make_three, small_files(three, "h", 24), {file("p/w", "w"), dir("p/w/v"), file("p/w/v/u", "u")},
                 small_files(three, "i", 20)}),
         6, 4},
        // Images and .bmp names side by side: an image's name becomes a
        // .bmp name that a stored file also has, before and after it.
        {"images-and-bmp-names", {{K::file, "pic.bmp"}},
         joined({{dir("i"), file("i/a.bmp", "stored a.bmp"), file("i/a.raw", good_image(1, 1)),
                  file("i/a", good_image(2, 1)), file("i/b.raw", good_image(1, 2)), file("i/b.bmp", "stored b.bmp"),
                  file("i/c.bmp", good_image(1, 1)), file("i/c.tga", bgra(1, 1, 3)), file("i/c", "plain c"),
                  file("pic.tga", good_image(1, 1)), file("pic", "plain pic")},
                 small_files({"i", ""}, "j", 20),
                 {file("i/a.tga", "plain a.tga"), file("i/a.x", good_image(1, 1)), file("pic.raw", good_image(2, 2))}}),
         4, 8},
        // An image onto a directory of its .bmp name stops the run.
        {"image-onto-directory", {},
         joined({{dir("i"), dir("i/p.bmp")}, small_files({"i", ""}, "k", 20), {file("i/p.raw", good_image(1, 1)), dir("/after")},
                 small_files({"i", ""}, "m", 20)}),
         2, 8},
        // One directory reached through a link inside and directly: l/x and
        // d/x are one file, as is x/f (x is the folder itself) and f.
        {"alias-through-link", {{K::directory, "d"}, {K::link_d, "l"}, {K::link_self, "x"}},
         joined({{file("d/x", "d/x first"), file("l/x", "then l/x"), file("l/y", "l/y"), file("f", "f")},
                 small_files({"d", "l", ""}, "n", 24),
                 {file("d/y", "then d/y"), file("x/f", "x/f"), file("x/l/x", "x/l/x last"), dir("l/e"),
                  file("d/e/z", "z"), file("x/d/e/z", "z again")}}),
         4, 8},
        // A link at a file's name: entries through it land in d until a
        // file takes its place; the next entry through it stops the run.
        {"link-at-file-name-then-through", {{K::directory, "d"}, {K::link_d, "l"}},
         joined({small_files({"l", "d"}, "o", 20), {dir("l/s"), file("l/s/t", "t"), file("l", "now a file")},
                 small_files({"d", ""}, "q", 10), {file("l/g", "never in d")}, small_files({"d", ""}, "r", 10)}),
         4, 8},
        // The same, with later entries that only go around it, and a link to
        // the folder itself given way to a file.
        {"link-at-file-name-then-around", {{K::directory, "d"}, {K::link_d, "l"}, {K::link_self, "x"}},
         joined({small_files({"l", "x", "x/l"}, "s", 18), {file("l", "l is a file"), file("x", "x is a file")},
                 small_files({"d", ""}, "t", 18), {dir("l")}}),
         5, 3},
        // Refused names and ways out among many files: all are reported, in
        // order, and the run goes on.
        {"skips-among-many", {{K::link_up_out, "l"}, {K::link_absolute_secret, "m"}, {K::directory, "d"}},
         joined({small_files({"d", ""}, "u", 12), {file("l/f", "out"), file("../x", "up")},
                 small_files({"d", ""}, "v", 12), {file("/abs", "abs"), dir("l/new"), file("m", "replaces m")},
                 small_files({"d", ""}, "w", 12),
                 // Too long only once it is a .bmp name, which a worker finds
                 // out; the refused name right after it is reported after it.
                 {file(std::string(1021, 'p'), good_image(1, 1)), file("C:x", "drive"), dir("a/../../b")},
                 small_files({"d", ""}, "x", 6)}),
         4, 8},
        // A pipe and hard links met by files among many.
        {"pipe-and-hard-links-among-many",
         {{K::pipe, "m"}, {K::file, "f"}, {K::inside_hard_link, "b"}, {K::outside_hard_link, "a"},
          {K::directory, "d"}},
         joined({small_files({"d", ""}, "y", 16), {file("m", "m"), file("b", "b")}, small_files({"d"}, "z", 16),
                 {file("a", "a"), file("f", "f"), file("d/f", "df")}}),
         4, 8},
        // A directory of a name whose stem a file in flight shares.
        {"directory-beside-file-in-flight", {},
         joined({{dir("q"), file("q/n.txt", "n.txt"), dir("q/n"), file("q/n/x", "x"), file("q/n.txt", "again")},
                 small_files({"q", "q/n", ""}, "c", 24), {dir("q/c00.d"), file("q/c00.d/e", "e")}}),
         4, 8},
    };
    for (const Case& c : cases) {
        const std::string bytes = build_archive(c.entries);
        extract(std::string("parallel-") + c.name, false, c.items, bytes, c.workers);
        extract(std::string("parallel-") + c.name + "-walk", true, c.items, bytes, c.walk_workers);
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
    parallel();
    names();
    images();
    return failures == 0 ? 0 : 1;
}
