// The board's expectation on a small flash of three 8 KiB partitions with
// 4 KiB erase blocks, worked out by hand.
#include "expected_flash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "oracle_test_table.h"

namespace {

using row = oracle_row;

// [from, to) of the flash is in `state` throughout.
struct stretch {
  uint32_t from, to;
  unsigned char state;
};

struct run_case {
  const char* name;
  std::vector<row> rows;
  std::vector<stretch> stretches;  // the whole flash, in order
  std::string report_tail;         // the report ends with this
  bool whole_report;               // and is nothing but this
  const char* absent;              // nor does the report hold this, if given
  int exit_status;
};

TEST(ExpectedFlash, OldContentsAreNeverErasedLooking) {
  for (uint32_t a = 0; a < 0x100000; ++a)
    ASSERT_NE(old_flash_byte(a), 0xff) << a;
  EXPECT_NE(old_flash_byte(0), old_flash_byte(1));
}

TEST(ExpectedFlash, Runs) {
  const run_case cases[] = {
      // 0x1800 bytes in 0x1000..0x4fff: 0x1000 in a, 0x800 in b, none in c.
      {"data across a boundary erases only the blocks it needs",
       {{0x100, 0x1800, 0x1000, 0x4fff}},
       {{0, 0x1000, kUntouched},
        {0x1000, 0x2800, kWritten},
        {0x2800, 0x3000, kErased},
        {0x3000, 0x6000, kUntouched}},
       "image table size:0x00000014\n"
       "index:0\n"
       "reservations:0x12345678\n"
       "offset:0x00000100\n"
       "size:0x00001800\n"
       "flash start address:0x00001000\n"
       "flash end address:0x00004fff\n"
       "\n\n"
       "fwupdate end!\n",
       true,
       nullptr,
       0},
      {"a misaligned piece stops the run before its entry touches flash",
       {{0, 0, 0x0000, 0x0fff},
        {0, 0x100, 0x2800, 0x3fff},
        {0, 0x100, 0x4000, 0x4fff}},
       {{0, 0x1000, kErased}, {0x1000, 0x6000, kUntouched}},
       "\n\nerase section (0x00000800, 0x00002000) don't align\n"
       "fwupdate end!\n",
       false,
       "index:40",
       253},
      {"a range past the last partition keeps its leading piece",
       {{0, 0x1000, 0x5000, 0x6fff}},
       {{0, 0x5000, kUntouched}, {0x5000, 0x6000, kWritten}},
       "Can't find the partition of image.\nfwupdate end!\n",
       false,
       nullptr,
       255},
  };
  std::vector<board_partition> parts;
  std::string problem;
  ASSERT_EQ(parse_layout("0x2000(a),0x2000(b),0x2000(c)", &parts, &problem), 0);
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.name);
    expected_run run;
    ASSERT_EQ(
        expect_run(oracle_test_table(c.rows), parts, 0x1000, &run, &problem), 0)
        << problem;
    ASSERT_EQ(run.state.size(), 0x6000u);
    for (const stretch& s : c.stretches) {
      for (uint32_t a = s.from; a < s.to; ++a) {
        ASSERT_EQ(run.state[a], s.state) << "at 0x" << std::hex << a;
        if (s.state == kUntouched) {
          ASSERT_EQ(run.flash[a], old_flash_byte(a))
              << "at 0x" << std::hex << a;
        }
        if (s.state == kErased) {
          ASSERT_EQ(run.flash[a], 0xff) << "at 0x" << std::hex << a;
        }
        if (s.state == kWritten) {
          // Written bytes hold the payload byte of their data offset.
          const row& r = c.rows[0];
          ASSERT_EQ(run.flash[a], (r.offset + a - r.first) % 251)
              << "at 0x" << std::hex << a;
        }
      }
    }
    ASSERT_GE(run.report.size(), c.report_tail.size());
    EXPECT_EQ(run.report.substr(run.report.size() - c.report_tail.size()),
              c.report_tail);
    if (c.whole_report) {
      EXPECT_EQ(run.report, c.report_tail);
    }
    if (c.absent) {
      EXPECT_EQ(run.report.find(c.absent), std::string::npos);
    }
    EXPECT_EQ(run.exit_status, c.exit_status);
  }
}

TEST(ExpectedFlash, LayoutParsing) {
  std::vector<board_partition> parts;
  std::string problem;
  ASSERT_EQ(parse_layout("0x100000(boot),3M(kernel)", &parts, &problem), -1);
  ASSERT_EQ(parse_layout("0x100000(boot),0x300000(kernel)", &parts, &problem),
            0);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].start, 0x100000u);
  EXPECT_EQ(parts[1].size, 0x300000u);
  EXPECT_EQ(parts[1].name, "kernel");
}

}  // namespace
