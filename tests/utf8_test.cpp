/*
 * Runs tables of cases through the UTF-8 and UTF-16 conversions. Valid text must return 0 and
 * survive the trip in both directions; malformed bytes and unpaired surrogates must return -1.
 */
#include "system/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Utf8ToUtf16, DecodesEachLengthAndPairsCodePointsPastTheBasicPlane)
{
    struct Case {
        std::string bytes;
        std::u16string text;
    };
    // Many cases sit at the edges where the encoded length changes. For the pair d83d de00, the
    // code point is U+1F600: less 0x10000 it is 0xF600, whose upper ten bits 0x3D are added to
    // d800 and lower ten 0x200 to dc00.
    const std::vector<Case> cases = {
        {"", u""},
        {"a/B~", u"a/B~"},
        {std::string("\x01\x7f", 2), u"\x0001\x007f"},
        {"\xc2\x80", u"\x0080"},
        {"caf\xc3\xa9", u"caf\x00e9"},
        {"\xc2\xb9", u"\x00b9"},
        {"\xdf\xbf", u"\x07ff"},
        {"\xe0\xa0\x80", u"\x0800"},
        {"\xe2\x82\xac", u"\x20ac"},
        {"\xed\x9f\xbf", u"\xd7ff"},       // just below the surrogates
        {"\xee\x80\x80", u"\xe000"},       // just above them
        {"\xef\xbf\xbf", u"\xffff"},
        {"\xf0\x90\x80\x80", u"\xd800\xdc00"},
        {"x\xf0\x9f\x98\x80y", u"x\xd83d\xde00y"},
        {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Starts non-empty, so a conversion that appended instead of replacing would fail.
        std::u16string out = u"left over";
        ASSERT_EQ(utf8_to_utf16(c.bytes, out), 0);
        EXPECT_EQ(out, c.text);
        // And back again, byte for byte.
        std::string back = "left over";
        ASSERT_EQ(utf16_to_utf8(c.text, back), 0);
        EXPECT_EQ(back, c.bytes);
    }
}

TEST(Utf16ToUtf8, RefusesSurrogatesOutsideAPair)
{
    // In order: a high surrogate at the end, twice, a low one alone, a pair in reverse, and a high
    // one before a plain letter.
    const std::vector<std::u16string> cases = {u"\xd800", u"a\xd83d", u"\xde00", u"\xde00\xd83d", u"\xd83dx"};
    for (const std::u16string& text : cases) {
        std::string out;
        EXPECT_EQ(utf16_to_utf8(text, out), -1) << text.size();
    }
}

TEST(Utf8ToUtf16, RefusesWhatIsNotUtf8)
{
    // An overlong form spends more bytes than its value needs: c0 af would decode to 2f, a plain
    // slash. The six-byte surrogate case spells d83d de00 as two three-byte sequences, refused
    // even though they would pair up.
    const std::vector<std::string> cases = {
        "\x80",                  // stray continuation bytes
        "a\xbf",
        "\xc3\xa9\xa9",
        "\xc3",                  // truncated sequences
        "ab\xe2\x82",
        "\xf0\x9f\x98",
        "\xc3x",                 // a lead byte followed by no continuation
        "\xe2\x82x",
        "\xf0\x9f\x98\xc3\xa9",
        "\xc0\xaf",              // overlong forms
        "\xc1\xbf",
        "\xe0\x80\xaf",
        "\xe0\x9f\xbf",
        "\xf0\x80\x80\xaf",
        "\xf0\x8f\xbf\xbf",
        "\xed\xa0\x80",          // encoded surrogates
        "\xed\xbf\xbf",
        "\xed\xa0\xbd\xed\xb8\x80",
        "\xf4\x90\x80\x80",      // past U+10FFFF
        "\xf5\x80\x80\x80",
        "\xf7\xbf\xbf\xbf",
        "\xf8\x88\x80\x80\x80",
        "\xfe",
        "\xff",
        "com\xb9",               // a code page 1252 name
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        std::u16string out;
        EXPECT_EQ(utf8_to_utf16(bytes, out), -1);
    }
}
