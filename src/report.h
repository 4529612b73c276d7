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

// Appends formatted text to the report.
void report(const char* fmt, ...) REPORT_FORMAT(1, 2);

// Appends text and a newline to the report.
void report_line(const char* text);

// Sends what the report holds to standard output.
void report_flush();
