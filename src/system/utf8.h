#pragma once

#include <string>
#include <string_view>

// Decodes bytes as UTF-8 into UTF-16, code points above U+FFFF as surrogate
// pairs. Strict: stray or missing continuation bytes, overlong forms, encoded
// surrogates and code points above U+10FFFF are refused. Returns 0 with out
// filled, or -1 when bytes are not valid UTF-8 (out is then unspecified).
[[nodiscard]] int utf8_to_utf16(std::string_view bytes, std::u16string& out);

// Encodes UTF-16 as UTF-8. Returns 0 with out filled, or -1 when text holds
// a surrogate that is not part of a pair (out is then unspecified).
[[nodiscard]] int utf16_to_utf8(std::u16string_view text, std::string& out);
