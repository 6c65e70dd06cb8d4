/*
 * UTF-8 helpers built on decode_rune, which reads one code point and reports truncated, overlong,
 * surrogate or out-of-range sequences as U+FFFD with width 1. Callers tell a bad byte from a real
 * U+FFFD, which has width 3, by that width, then reject, replace or escape it. utf16_length and
 * clip count UTF-16 units, and quote uses ICU character categories to decide what to escape.
 */
#include "base/text.h"

#include <unicode/uchar.h>

namespace tarvo {

Rune decode_rune(std::string_view s, size_t i) {
  constexpr Rune bad{0xFFFD, 1};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Returns the six payload bits of the k-th following byte, or -1 when it is past the end or not
  // a continuation byte.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Lead bytes C0 and C1 are excluded because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return bad;
    const char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Rejects overlong three-byte forms and surrogate code points.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return bad;
    const char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // Lead F4 can still exceed U+10FFFF, so the range is checked after decoding.
    if (cp < 0x10000 || cp > 0x10FFFF) return bad;
    return {cp, 4};
  }
  return bad;
}

void append_utf8(std::string& out, char32_t cp) {
  // Invalid code points are written as U+FFFD, so the output is valid UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decode_rune(s, i);
    if (r.cp == 0xFFFD && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = decode_rune(s, i);
    if (r.cp == 0xFFFD && r.width == 1)
      append_utf8(out, 0xFFFD);
    else
      out.append(s.substr(i, r.width));
    i += r.width;
  }
  return out;
}

size_t utf16_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const Rune r = decode_rune(s, i);
    n += r.cp >= 0x10000 ? 2 : 1;
    i += r.width;
  }
  return n;
}

// Copies code points until the next one would exceed n UTF-16 units. Example: n=2 with "a", an
// astral character and "b": "a" uses 1 unit and the astral one needs 2, so a single U+FFFD fills
// the last unit. Invalid bytes become U+FFFD only in clipped output, because text that fits whole
// is returned unchanged.
std::string clip(std::string_view s, size_t n) {
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    const Rune r = decode_rune(s, i);
    const size_t w = r.cp >= 0x10000 ? 2 : 1;
    if (units + w > n) {
      if (units < n) append_utf8(out, 0xFFFD);  // half a surrogate pair
      return out;
    }
    units += w;
    append_utf8(out, r.cp);
    i += r.width;
  }
  return std::string(s);
}

namespace {
bool printable(char32_t cp) {
  if (cp == U' ') return true;
  // Spaces other than ' ', separators, and control, format, private-use, surrogate and unassigned
  // code points count as unprintable.
  const int8_t cat = u_charType(static_cast<UChar32>(cp));
  switch (cat) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xF];
}
}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = decode_rune(s, i);
    // A byte that is not valid UTF-8 becomes \x and two hex digits, so no input byte is lost.
    if (r.cp == 0xFFFD && r.width == 1) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += r.width;
    const char32_t cp = r.cp;
    if (cp == U'"' || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x80 && cp >= 0x20 && cp != 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp >= 0x80 && printable(cp)) {
      append_utf8(out, cp);
    } else {
      switch (cp) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            append_hex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            append_hex(out, cp, 4);
          } else {
            out += "\\U";
            append_hex(out, cp, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

namespace {
bool is_space(char32_t cp) {
  switch (cp) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0:
      return true;
    default:
      // Whitespace up to U+00FF is listed directly; above that, ICU's White_Space property
      // decides.
      return cp > 0xFF && u_isUWhiteSpace(static_cast<UChar32>(cp));
  }
}
}  // namespace

std::string_view trim_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const Rune r = decode_rune(s, b);
    if ((r.cp == 0xFFFD && r.width == 1) || !is_space(r.cp)) break;
    b += r.width;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    const Rune r = decode_rune(s, k);
    if (k + r.width != e || (r.cp == 0xFFFD && r.width == 1) || !is_space(r.cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters fold; all other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace tarvo
