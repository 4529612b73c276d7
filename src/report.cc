/*
 * Formats text without stdio and gathers the report in one static buffer for standard output.
 * format_text_v parses the format and sends characters through put, which stops storing at the
 * buffer's size but keeps counting. report formats a line with it, append copies the line into the
 * static buffer, and report_flush empties that through write_all. Nothing here flushes at exit, so
 * text after the last automatic flush goes out only when report_flush is called. The buffer has no
 * lock, so reports from several threads must not overlap.
 */
#include "report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// A bounded output: counts every character, stores those that fit.
struct text_sink {
  char* buf;
  size_t size;
  size_t length;
};

// The + 1 keeps the last byte for the terminator; with size 0 nothing is stored, so buf may be
// null.
void put(text_sink* sink, char c) {
  if (sink->length + 1 < sink->size)
    sink->buf[sink->length] = c;
  ++sink->length;
}

// Takes the digits in reverse order. A minus sign goes before zero padding but after spaces: -42
// in width 5 is -0042 with zeros, or two spaces and then -42. A number wider than width is not
// cut.
void put_padded(text_sink* sink,
                const char* digits,
                size_t count,
                bool negative,
                size_t width,
                char pad) {
  const size_t shown = count + (negative ? 1 : 0);
  if (negative && pad == '0')
    put(sink, '-');
  for (size_t i = shown; i < width; ++i)
    put(sink, pad);
  if (negative && pad != '0')
    put(sink, '-');
  for (size_t i = count; i > 0; --i)
    put(sink, digits[i - 1]);
}

void put_number(text_sink* sink,
                uint64_t value,
                bool negative,
                unsigned base,
                size_t width,
                char pad) {
  // Enough for the 20 decimal digits of the largest 64-bit value; base 2 would need 64.
  char digits[24];  // least significant first
  size_t count = 0;
  // Runs at least once, so that 0 still gives a digit.
  do {
    digits[count++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  put_padded(sink, digits, count, negative, width, pad);
}

enum class length_modifier { none, l, ll, z };

}  // namespace

// Walks fmt once, taking after each % an optional 0, a width, a length modifier and the conversion
// letter. Width and padding take effect for d, u and x alone.
size_t format_text_v(char* buf, size_t size, const char* fmt, va_list args) {
  text_sink sink{buf, size, 0};
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') {
      put(&sink, *p);
      continue;
    }
    const char* conversion_start = p++;
    char pad = ' ';
    if (*p == '0') {
      pad = '0';
      ++p;
    }
    size_t width = 0;
    while (*p >= '0' && *p <= '9')
      width = width * 10 + static_cast<size_t>(*p++ - '0');
    // The modifier decides which type va_arg reads, so it must match the argument the caller
    // passed.
    length_modifier length = length_modifier::none;
    if (*p == 'z') {
      length = length_modifier::z;
      ++p;
    } else if (*p == 'l') {
      length = length_modifier::l;
      if (*++p == 'l') {
        length = length_modifier::ll;
        ++p;
      }
    }
    switch (*p) {
      case '%':
        put(&sink, '%');
        break;
      case 'c':
        put(&sink, static_cast<char>(va_arg(args, int)));
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        for (s = s ? s : "(null)"; *s; ++s)
          put(&sink, *s);
        break;
      }
      case 'd': {
        int64_t v;
        switch (length) {
          case length_modifier::l:
            v = va_arg(args, long);
            break;
          case length_modifier::ll:
            v = va_arg(args, long long);
            break;
          case length_modifier::z:
            v = va_arg(args, ptrdiff_t);
            break;
          default:
            v = va_arg(args, int);
            break;
        }
        // Negated as unsigned, since -v would overflow for the lowest int64_t.
        const uint64_t magnitude = v < 0
                                       ? uint64_t{0} - static_cast<uint64_t>(v)
                                       : static_cast<uint64_t>(v);
        put_number(&sink, magnitude, v < 0, 10, width, pad);
        break;
      }
      case 'u':
      case 'x': {
        uint64_t v;
        switch (length) {
          case length_modifier::l:
            v = va_arg(args, unsigned long);
            break;
          case length_modifier::ll:
            v = va_arg(args, unsigned long long);
            break;
          case length_modifier::z:
            v = va_arg(args, size_t);
            break;
          default:
            v = va_arg(args, unsigned);
            break;
        }
        put_number(&sink, v, false, *p == 'x' ? 16 : 10, width, pad);
        break;
      }
      default:
        // Not a conversion the report uses: shown as written.
        for (const char* q = conversion_start; q <= p && *q; ++q)
          put(&sink, *q);
        // fmt ended inside a conversion: step back so that the loop's ++p lands on the terminator
        // and not past it.
        if (!*p)
          --p;
        break;
    }
  }
  if (size > 0)
    buf[sink.length < size ? sink.length : size - 1] = '\0';
  // The uncut length, so a result of size or more tells the caller that text was lost.
  return sink.length;
}

size_t format_text(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const size_t length = format_text_v(buf, size, fmt, args);
  va_end(args);
  return length;
}

void format_escaped(char* buf, size_t size, const char* text, size_t length) {
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = shown_as_is(c) ? 1 : 4;
    // Needs room for the whole character or escape plus the terminator: after two plain bytes an
    // escape fits in size 7 (2 + 4 < 7) but not in 6.
    if (used + n >= size)
      break;
    if (n == 1)
      buf[used] = static_cast<char>(c);
    else
      format_text(buf + used, n + 1, "\\x%02x", c);
    used += n;
  }
  if (size > 0)
    buf[used] = '\0';
}

namespace {

// The report's buffer: the only state of this file, as stdout's buffer
// is in a C library.
struct report_buffer {
  char text[512];
  size_t used;
  int line_mode;  // -1 until standard output has been looked at
};
report_buffer out{{}, 0, -1};

// write may take only part of the text, so the loop sends the rest from where it stopped.
void write_all(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(STDOUT_FILENO, text, length);
    if (n < 0 && errno == EINTR)
      continue;
    // Nowhere to report to (a closed pipe gives EPIPE, since main ignores
    // SIGPIPE; a lost terminal gives EIO): the text is dropped and the run
    // goes on. Later reports try again.
    if (n <= 0)
      return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// Flushes as soon as the buffer is full, so out.used is a valid index at each store and longer
// text goes out in parts.
void append(const char* text, size_t length) {
  // Asked once, at the first append; redirecting standard output later doesn't change the mode.
  if (out.line_mode < 0)
    out.line_mode = isatty(STDOUT_FILENO) ? 1 : 0;
  for (size_t i = 0; i < length; ++i) {
    out.text[out.used++] = text[i];
    if (out.used == sizeof out.text || (out.line_mode && text[i] == '\n'))
      report_flush();
  }
}

}  // namespace

void report(const char* fmt, ...) {
  char line[256];
  va_list args;
  va_start(args, fmt);
  const size_t length = format_text_v(line, sizeof line, fmt, args);
  va_end(args);
  // A longer line is cut to its first 255 characters, and loses its newline with the rest.
  append(line, length < sizeof line ? length : sizeof line - 1);
}

void report_line(const char* text) {
  append(text, std::strlen(text));
  append("\n", 1);
}

void report_flush() {
  write_all(out.text, out.used);
  // Cleared even when write_all gave up; otherwise a full buffer would stay full and the next
  // append would store past its end.
  out.used = 0;
}
