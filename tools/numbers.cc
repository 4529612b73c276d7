/*
 * Turns a size typed by a person into 32 bits by taking off the unit suffix, then the 0x prefix,
 * and adding up the remaining digits in 64 bits; *value is written only on success.
 */
#include "numbers.h"

int parse_u32(std::string_view text, uint32_t* value) {
  uint64_t scale = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
    scale = 1024;
    text.remove_suffix(1);
  } else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) {
    scale = 1024 * 1024;
    text.remove_suffix(1);
  }
  unsigned base = 10;
  // Something must follow the prefix: a bare "0x" stays decimal and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty())
    return kNumberMalformed;
  uint64_t result = 0;
  bool too_large = false;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return kNumberMalformed;
    result = result * base + digit;
    if (result > UINT32_MAX)
      too_large = true;  // keep going: a bad digit later is the worse fault
    // Held at 2^32, result cannot wrap 64 bits in the next multiplication, however long the text
    // is.
    if (too_large)
      result = uint64_t{UINT32_MAX} + 1;
  }
  result *= scale;
  // 4095M still fits; 4096M gives exactly 2^32 and is too large.
  if (too_large || result > UINT32_MAX)
    return kNumberTooLarge;
  *value = static_cast<uint32_t>(result);
  return kNumberOk;
}
