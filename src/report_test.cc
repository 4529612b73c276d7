/*
 * Tests the formatter against snprintf, then the cut to a small buffer, the escaping and the way
 * to standard output. The macro formats the same arguments with both functions and compares the
 * text and the returned length, so it suits only formats that format_text supports.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// The formatter must print exactly what the C library's printf prints for
// every conversion the report uses.
#define EXPECT_FORMATS_AS_PRINTF(...)                             \
  do {                                                            \
    char ours[128];                                               \
    char libc[128];                                               \
    const size_t n = format_text(ours, sizeof ours, __VA_ARGS__); \
    const int m = std::snprintf(libc, sizeof libc, __VA_ARGS__);  \
    EXPECT_STREQ(ours, libc);                                     \
    EXPECT_EQ(n, static_cast<size_t>(m));                         \
  } while (0)

// Covers the edges of the number types: zero, INT32_MIN, whose magnitude doesn't fit an int, a
// value past 32 bits, and a negative number with each kind of padding.
TEST(Report, FormatsLikePrintf) {
  EXPECT_FORMATS_AS_PRINTF("image table size:0x%08x\n", 0x50u);
  EXPECT_FORMATS_AS_PRINTF("0x%08x 0x%08x", 0u, 0xffffffffu);
  EXPECT_FORMATS_AS_PRINTF("0x%08x|%x", 0xa0000u, 0x1u);
  EXPECT_FORMATS_AS_PRINTF("index:%d\n", 480);
  EXPECT_FORMATS_AS_PRINTF("%d %d %d", 0, -1, INT32_MIN);
  EXPECT_FORMATS_AS_PRINTF("%d", INT32_MAX);
  EXPECT_FORMATS_AS_PRINTF("%05d|%5d|%3d", -42, -42, 7);
  EXPECT_FORMATS_AS_PRINTF("%u %x %zu", 4000000000u, 0xabcdefu, size_t{100});
  EXPECT_FORMATS_AS_PRINTF("0x%08" PRIx64 " bytes", uint64_t{0x100000000});
  EXPECT_FORMATS_AS_PRINTF("Open '%s' error.\n", "/dev/mtd12");
  EXPECT_FORMATS_AS_PRINTF("%c%%%s", 'a', "");
  EXPECT_FORMATS_AS_PRINTF(
      "write error at 0x%08x on %s, write returned %d, rw_size= %d\n", 0x40000u,
      "/dev/mtd3", -1, 0x2e5774);
}

TEST(Report, TruncatesToTheBufferAndCountsTheWholeText) {
  char buf[8];
  // The full text, index:123456, has 12 characters; 7 of them and the terminator fit in 8 bytes.
  EXPECT_EQ(format_text(buf, sizeof buf, "index:%d", 123456), 12u);
  EXPECT_STREQ(buf, "index:1");
  // Size 0 only measures, so the null buffer must not be touched.
  EXPECT_EQ(format_text(nullptr, 0, "%s", "abc"), 3u);
}

TEST(Report, EscapesWhatIsNotPrintableAscii) {
  // length is given apart from text because one row holds a NUL byte. size is what format_escaped
  // is told, and must not exceed the 64 bytes of buf below.
  const struct {
    const char* text;
    size_t length;
    size_t size;
    const char* shown;
  } cases[] = {
      {"acme,board-2 rev 3", 18, 64, "acme,board-2 rev 3"},
      {"\x1b[2J\x7f\x80\xff", 7, 64, "\\x1b[2J\\x7f\\x80\\xff"},
      {"\"q\"\\", 4, 64, "\\x22q\\x22\\x5c"},
      {"a\0b\n", 4, 64, "a\\x00b\\x0a"},
      {"\x1f \x7e", 3, 64, "\\x1f ~"},
      // Cut to the buffer: whole characters and escapes only.
      {"ab\x01", 3, 6, "ab"},
      {"ab\x01", 3, 7, "ab\\x01"},
      {"abc", 3, 1, ""},
  };
  for (const auto& c : cases) {
    char buf[64];
    format_escaped(buf, c.size, c.text, c.length);
    EXPECT_STREQ(buf, c.shown);
  }
}

TEST(Report, WritesLinesToStandardOutput) {
  testing::internal::CaptureStdout();
  report("size:0x%08x\n", 0x444u);
  // The text's own newline and the added one make the two empty lines expected below.
  report_line("\n");
  report_line("fwupdate end!");
  // Must come before the capture is read, as the text may still be in the report's own buffer.
  report_flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "size:0x00000444\n\n\nfwupdate end!\n");
}

}  // namespace
