// Text helpers that count and cut the way the page and the model count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

// One decoded code point: invalid UTF-8 decodes as U+FFFD of width 1.
struct Rune {
  char32_t cp;
  int width;
};
Rune decode_rune(std::string_view s, size_t i);
void append_utf8(std::string& out, char32_t cp);

bool valid_utf8(std::string_view s);
// s with every invalid byte sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Number of UTF-16 code units of s (invalid bytes count as one U+FFFD each).
size_t utf16_length(std::string_view s);

// The first n UTF-16 code units of s; a surrogate pair cut in half becomes
// U+FFFD. A text that already fits is returned unchanged.
std::string clip(std::string_view s, size_t n);

// Go-style %q: double-quoted with escapes, printable Unicode kept.
std::string quote(std::string_view s);

// s without leading and trailing Unicode white space.
std::string_view trim_space(std::string_view s);

bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace tarvo
