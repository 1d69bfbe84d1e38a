/*
 * Converts whole strings between UTF-8 and UTF-16, one code point per turn of the loop. Both
 * directions empty out first and append as they go, so input that fails halfway leaves the units
 * converted before it in out. No state is kept between calls.
 */
#include "system/utf8.h"

namespace {

bool is_continuation(unsigned char byte)
{
    return (byte & 0xc0) == 0x80;
}

}  // namespace

int utf8_to_utf16(std::string_view bytes, std::u16string& out)
{
    out.clear();
    // Enough for any input: one to three bytes give one unit and four bytes give two, so units
    // never outnumber bytes.
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        // char may be signed; without the cast, a byte such as C3 would then be negative and pass
        // the ASCII test below.
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead < 0x80) {
            out.push_back(static_cast<char16_t>(lead));
            ++at;
            continue;
        }
        // The length of the sequence, its lead bits, and the range its second
        // byte must fall in: the narrower ranges rule out overlong forms
        // (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
        std::size_t length = 0;
        char32_t code = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            code = lead & 0x1fu;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            code = lead & 0x0fu;
            if (lead == 0xe0)
                low = 0xa0;
            else if (lead == 0xed)
                high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            code = lead & 0x07u;
            // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF
            // is U+10FFFF, the last there is.
            if (lead == 0xf0)
                low = 0x90;
            else if (lead == 0xf4)
                high = 0x8f;
        } else {
            return -1;   // a stray continuation byte, C0, C1 or F5 to FF
        }
        // Must come before any read past the lead byte. at is below the size here, so the
        // subtraction cannot wrap.
        if (bytes.size() - at < length)
            return -1;
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        if (second < low || second > high)
            return -1;
        for (std::size_t i = 1; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[at + i]);
            if (!is_continuation(byte))
                return -1;
            // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
            code = (code << 6) | (byte & 0x3fu);
        }
        at += length;
        if (code < 0x10000) {
            out.push_back(static_cast<char16_t>(code));
        } else {
            // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
            // give DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (code & 0x3ff)));
        }
    }
    return 0;
}

int utf16_to_utf8(std::u16string_view text, std::string& out)
{
    out.clear();
    // Exact for ASCII; other units take up to three bytes, and the string grows as needed.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        char32_t code = text[at];
        if (code >= 0xdc00 && code <= 0xdfff)
            return -1;   // a low surrogate with no high one before it
        if (code >= 0xd800 && code <= 0xdbff) {
            if (at + 1 >= text.size() || text[at + 1] < 0xdc00 || text[at + 1] > 0xdfff)
                return -1;
            code = 0x10000 + ((code - 0xd800) << 10) + (static_cast<char32_t>(text[at + 1]) - 0xdc00);
            // The low surrogate is used up; without this step the next turn would refuse it as
            // unpaired.
            ++at;
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }
    return 0;
}
