// The run report on standard output, and the small formatter behind it.
// Only what the report needs: %s, %c, %d, %u and %x with an optional
// zero-padded width, the length modifiers l, ll and z, and %%. Output is
// line-buffered on a terminal and block-buffered otherwise, as stdio does.
#pragma once

#include <cstdarg>
#include <cstddef>

#define REPORT_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

// Formats into buf (always terminated when size > 0) and returns the
// length the full text would have.
size_t format_text(char* buf, size_t size, const char* fmt, ...)
    REPORT_FORMAT(3, 4);
size_t format_text_v(char* buf, size_t size, const char* fmt, va_list args);

// Whether the report shows a byte of a string that comes from the table
// or a device as itself: printable ASCII other than the double quote and
// the backslash, so that a quoted string reads back unambiguously. The
// host tools hold the strings they record to the same rule.
constexpr bool shown_as_is(unsigned char c) {
  return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
}

// Writes `length` bytes of `text` into buf as the report shows them:
// bytes that are not shown_as_is as \xNN, so that no control byte or
// escape sequence reaches the operator's terminal. Only whole characters
// and escapes are written; buf is always terminated (size > 0).
void format_escaped(char* buf, size_t size, const char* text, size_t length);

// Appends formatted text to the report.
void report(const char* fmt, ...) REPORT_FORMAT(1, 2);

// Appends text and a newline to the report.
void report_line(const char* text);

// Sends what the report holds to standard output.
void report_flush();
