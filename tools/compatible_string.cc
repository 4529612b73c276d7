/*
 * Checks a string's length and then its bytes, and words the first breach found as a message that
 * is itself printable.
 */
#include "compatible_string.h"

#include <vector>

#include "report.h"
#include "table_binding.h"
#include "text_format.h"

std::string shown_escaped(std::string_view s) {
  // Every byte may take an escape of four.
  std::vector<char> shown(4 * s.size() + 1);
  // An escape such as \x1b takes four characters, so 3 bytes need at most 12 and the terminator,
  // 13 in all.
  format_escaped(shown.data(), shown.size(), s.data(), s.size());
  return shown.data();
}

std::string compatible_string_problem(std::string_view s) {
  if (s.empty())
    return "the compatible string is empty";
  if (s.size() > kMaxCompatible)
    return format("compatible string of %zu bytes: at most %u", s.size(),
                  static_cast<unsigned>(kMaxCompatible));
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast, a byte from 0x80 up could be negative and print as more than two hex
    // digits.
    const auto c = static_cast<unsigned char>(s[i]);
    if (!shown_as_is(c))
      return format(
          "compatible string \"%s\" holds byte 0x%02x: only printable "
          "ASCII other than '\"' and '\\' is allowed",
          shown_escaped(s).c_str(), c);
  }
  return "";
}
