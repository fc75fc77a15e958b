// UTF-8 decoding shared by the quoting of messages and the log layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallowgate {

// Decodes the UTF-8 sequence starting at s[i] into *rune and returns its
// length in bytes, or 0 when the bytes there are not valid UTF-8 (a stray
// continuation byte, a cut-short sequence, an overlong form, a surrogate or
// a code point above U+10FFFF). Precondition: i < s.size().
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

}  // namespace tallowgate
