// The board's expectation on a small flash of three 8 KiB partitions with
// 4 KiB erase blocks, worked out by hand.
#include "expected_flash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct row {
  uint32_t offset, size, first, last;
};

// A table of `rows` over a payload whose byte i is i % 251.
std::vector<unsigned char> make_table(const std::vector<row>& rows) {
  std::vector<unsigned char> t(512 + 0x4000, 0);
  auto put = [&t](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i)
      t[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(0, static_cast<uint32_t>(rows.size() * 20));
  for (size_t k = 0; k < rows.size(); ++k) {
    put(4 + 20 * k, 0x12345678);
    put(8 + 20 * k, rows[k].offset);
    put(12 + 20 * k, rows[k].size);
    put(16 + 20 * k, rows[k].first);
    put(20 + 20 * k, rows[k].last);
  }
  for (size_t i = 0; i < 0x4000; ++i)
    t[512 + i] = static_cast<unsigned char>(i % 251);
  return t;
}

expected_run expect(const std::vector<row>& rows) {
  std::vector<board_partition> parts;
  std::string problem;
  EXPECT_EQ(parse_layout("0x2000(a),0x2000(b),0x2000(c)", &parts, &problem), 0);
  expected_run run;
  EXPECT_EQ(expect_run(make_table(rows), parts, 0x1000, &run, &problem), 0)
      << problem;
  return run;
}

// [from, to) of the flash is in `state` throughout.
void expect_state(const expected_run& run,
                  uint32_t from,
                  uint32_t to,
                  unsigned char state) {
  for (uint32_t a = from; a < to; ++a) {
    ASSERT_EQ(run.state[a], state) << "at 0x" << std::hex << a;
    if (state == kUntouched) {
      ASSERT_EQ(run.flash[a], old_flash_byte(a)) << "at 0x" << std::hex << a;
    }
    if (state == kErased) {
      ASSERT_EQ(run.flash[a], 0xff) << "at 0x" << std::hex << a;
    }
  }
}

TEST(ExpectedFlash, OldContentsAreNeverErasedLooking) {
  for (uint32_t a = 0; a < 0x100000; ++a)
    ASSERT_NE(old_flash_byte(a), 0xff) << a;
  EXPECT_NE(old_flash_byte(0), old_flash_byte(1));
}

TEST(ExpectedFlash, DataAcrossABoundaryErasesOnlyTheBlocksItNeeds) {
  // 0x1800 bytes in 0x1000..0x4fff: 0x1000 in a, 0x800 in b, none in c.
  const expected_run run = expect({{0x100, 0x1800, 0x1000, 0x4fff}});
  expect_state(run, 0, 0x1000, kUntouched);
  expect_state(run, 0x1000, 0x2800, kWritten);
  expect_state(run, 0x2800, 0x3000, kErased);
  expect_state(run, 0x3000, 0x6000, kUntouched);
  EXPECT_EQ(run.flash[0x1000], 0x100 % 251);
  EXPECT_EQ(run.flash[0x27ff], (0x100 + 0x17ff) % 251);
  EXPECT_EQ(run.report,
            "image table size:0x00000014\n"
            "index:0\n"
            "reservations:0x12345678\n"
            "offset:0x00000100\n"
            "size:0x00001800\n"
            "flash start address:0x00001000\n"
            "flash end address:0x00004fff\n"
            "\n\n"
            "fwupdate end!\n");
  EXPECT_EQ(run.exit_status, 0);
}

TEST(ExpectedFlash, MisalignedPieceStopsTheRunBeforeItsEntryTouchesFlash) {
  const expected_run run = expect({{0, 0, 0x0000, 0x0fff},
                                   {0, 0x100, 0x2800, 0x3fff},
                                   {0, 0x100, 0x4000, 0x4fff}});
  expect_state(run, 0, 0x1000, kErased);
  expect_state(run, 0x1000, 0x6000, kUntouched);
  const std::string tail =
      "\n\nerase section (0x00000800, 0x00002000) don't align\n"
      "fwupdate end!\n";
  ASSERT_GE(run.report.size(), tail.size());
  EXPECT_EQ(run.report.substr(run.report.size() - tail.size()), tail);
  EXPECT_EQ(run.report.find("index:40"), std::string::npos);
  EXPECT_EQ(run.exit_status, 253);
}

TEST(ExpectedFlash, RangePastTheLastPartitionKeepsItsLeadingPiece) {
  const expected_run run = expect({{0, 0x1000, 0x5000, 0x6fff}});
  expect_state(run, 0, 0x5000, kUntouched);
  expect_state(run, 0x5000, 0x6000, kWritten);
  const std::string tail =
      "Can't find the partition of image.\nfwupdate end!\n";
  EXPECT_EQ(run.report.substr(run.report.size() - tail.size()), tail);
  EXPECT_EQ(run.exit_status, 255);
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
