/*
 * Formats in two passes: one measures, one writes.
 */
#include "text_format.h"

#include <cstdarg>
#include <cstdio>

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The first pass uses up args.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    // One extra byte holds vsnprintf's terminator, dropped below.
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return text;
}
