/*
 * Escapes text for XML in one pass from left to right. The switch in xml_text settles ASCII
 * itself; bytes from 0x80 up go to utf8_length, which decodes one sequence and returns its length,
 * or 0 to have the byte escaped.
 */
#include "xml_text.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at text[at] that XML may
// hold, or 0.
size_t utf8_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(text[at + i]);
  };
  const unsigned char b0 = byte(0);
  size_t length;
  uint32_t cp;
  // 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 only code points past
  // U+10FFFF.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
    cp = b0 & 0x1fu;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    cp = b0 & 0x0fu;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (text.size() - at < length)
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80)
      return 0;
    cp = cp << 6 | (byte(i) & 0x3fu);
  }
  // Rejects overlong forms: e0 80 80 decodes to 0, below the 0x800 that needs three bytes.
  const uint32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ||
      cp == 0xfffe || cp == 0xffff)
    return 0;
  return length;
}

}  // namespace

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if ((c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n') {
          out += static_cast<char>(c);
        } else if (const size_t n = c >= 0x80 ? utf8_length(text, at) : 0) {
          out.append(text.substr(at, n));
          at += n;
          continue;
        } else {
          // Just this byte is escaped and the next one is examined afresh, so ef bf be (U+FFFE)
          // gives three escapes.
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
    }
    ++at;
  }
  return out;
}
