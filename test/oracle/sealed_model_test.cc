// The sealed model on a small flash worked out by hand: mtd0 of 16 KiB and
// mtd1 of 32 KiB, 4 KiB blocks. Entry 0 writes 0x1800 bytes at 0x0000
// (blocks 0x0000 and 0x1000), entry 20 erases 0x4000..0x5fff, entry 40
// writes 0x2100 bytes at 0x8000 (blocks 0x8000, 0x9000 and 0xa000).
#include "sealed_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "oracle_test_table.h"

namespace {

const std::vector<model_partition> kLayout = {{0x4000, 0x1000},
                                              {0x8000, 0x1000}};

std::vector<unsigned char> sealed_table() {
  std::vector<unsigned char> t =
      oracle_test_table({{0, 0x1800, 0x0000, 0x2fff},
                         {0, 0, 0x4000, 0x5fff},
                         {0x1800, 0x2100, 0x8000, 0xbfff}});
  for (size_t i = 0; i < 32; ++i)
    t[480 + i] = static_cast<unsigned char>(0xa0 + i);  // the digest
  return t;
}

unsigned char payload(size_t i) {
  return static_cast<unsigned char>(i % 251);
}

// Old data, but: block 0x0000 already updated; block 0x1000 updated but
// for its last byte, in the 0xff tail after entry 0's data; block 0x5000
// already erased; block 0x9000 already updated; block 0xa000 updated but
// for entry 40's last data byte.
std::vector<unsigned char> partly_updated() {
  std::vector<unsigned char> f = model_old_flash(0xc000);
  for (size_t i = 0; i < 0x1800; ++i)
    f[i] = payload(i);
  std::fill(f.begin() + 0x1800, f.begin() + 0x2000, 0xff);
  f[0x1fff] = 0x00;
  std::fill(f.begin() + 0x5000, f.begin() + 0x6000, 0xff);
  for (size_t i = 0; i < 0x1100; ++i)
    f[0x9000 + i] = payload(0x2800 + i);
  std::fill(f.begin() + 0xa100, f.begin() + 0xb000, 0xff);
  f[0xa0ff] = static_cast<unsigned char>(payload(0x38ff) ^ 0x01);
  return f;
}

std::string report(const char* blocks0,
                   const char* blocks20,
                   const char* blocks40) {
  return std::string(
             "image table size:0x0000003c\n"
             "image table seal checked, sha256:"
             "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
             "\n"
             "index:0\nreservations:0x12345678\noffset:0x00000000\n"
             "size:0x00001800\nflash start address:0x00000000\n"
             "flash end address:0x00002fff\n\n\n") +
         blocks0 +
         "index:20\nreservations:0x12345678\noffset:0x00000000\n"
         "size:0x00000000\nflash start address:0x00004000\n"
         "flash end address:0x00005fff\n\n\n" +
         blocks20 +
         "index:40\nreservations:0x12345678\noffset:0x00001800\n"
         "size:0x00002100\nflash start address:0x00008000\n"
         "flash end address:0x0000bfff\n\n\n" +
         blocks40 + "fwupdate end!\n";
}

// Entry 0 rewritten whole, and entries 20 and 40 with the blocks that
// already hold the update left alone: runs that recur below.
const std::vector<std::string> kEntry0Whole = {
    "erase /dev/mtd0 start=0x00000000 len=0x00002000 -> 0",
    "seek /dev/mtd0 offset=0x00000000 whence=SET -> 0x00000000",
    "write /dev/mtd0 pos=0x00000000 len=0x00001800 -> 6144"};
const std::vector<std::string> kLaterSkipping = {
    "erase /dev/mtd1 start=0x00000000 len=0x00001000 -> 0",
    "erase /dev/mtd1 start=0x00004000 len=0x00001000 -> 0",
    "seek /dev/mtd1 offset=0x00004000 whence=SET -> 0x00004000",
    "write /dev/mtd1 pos=0x00004000 len=0x00001000 -> 4096",
    "erase /dev/mtd1 start=0x00006000 len=0x00001000 -> 0",
    "seek /dev/mtd1 offset=0x00006000 whence=SET -> 0x00006000",
    "write /dev/mtd1 pos=0x00006000 len=0x00000100 -> 256"};

struct sealed_case {
  const char* name;
  sealed_decisions decisions;
  std::vector<std::vector<std::string>> calls;  // in order, one after another
  std::string out;
};

TEST(SealedModel, RewritesTheRunsOfDifferingBlocks) {
  const sealed_case cases[] = {
      {"skip unchanged: a run each for block 0x1000, 0x4000, 0x8000, 0xa000",
       {true, false},
       {{"erase /dev/mtd0 start=0x00001000 len=0x00001000 -> 0",
         "seek /dev/mtd0 offset=0x00001000 whence=SET -> 0x00001000",
         "write /dev/mtd0 pos=0x00001000 len=0x00000800 -> 2048"},
        kLaterSkipping},
       report("blocks changed:1 unchanged:1, bytes erased:0x00001000 "
              "written:0x00000800\n",
              "blocks changed:1 unchanged:1, bytes erased:0x00001000 "
              "written:0x00000000\n",
              "blocks changed:2 unchanged:1, bytes erased:0x00002000 "
              "written:0x00001100\n")},
      {"a failed first read joins block 0x0000 to entry 0's run",
       {true, true},
       {kEntry0Whole, kLaterSkipping},
       report("blocks changed:2 unchanged:0, bytes erased:0x00002000 "
              "written:0x00001800\n",
              "blocks changed:1 unchanged:1, bytes erased:0x00001000 "
              "written:0x00000000\n",
              "blocks changed:2 unchanged:1, bytes erased:0x00002000 "
              "written:0x00001100\n")},
      {"without skip unchanged: every block, one run a piece",
       {false, false},
       {kEntry0Whole,
        {"erase /dev/mtd1 start=0x00000000 len=0x00002000 -> 0",
         "erase /dev/mtd1 start=0x00004000 len=0x00003000 -> 0",
         "seek /dev/mtd1 offset=0x00004000 whence=SET -> 0x00004000",
         "write /dev/mtd1 pos=0x00004000 len=0x00002100 -> 8448"}},
       report("blocks changed:2 unchanged:0, bytes erased:0x00002000 "
              "written:0x00001800\n",
              "blocks changed:2 unchanged:0, bytes erased:0x00002000 "
              "written:0x00000000\n",
              "blocks changed:3 unchanged:0, bytes erased:0x00003000 "
              "written:0x00002100\n")},
  };
  const std::vector<unsigned char> before = partly_updated();
  // What a plain run leaves: the differing bytes put right, nothing else.
  std::vector<unsigned char> after = before;
  after[0x1fff] = 0xff;
  std::fill(after.begin() + 0x4000, after.begin() + 0x5000, 0xff);
  for (size_t i = 0; i < 0x1000; ++i)
    after[0x8000 + i] = payload(0x1800 + i);
  after[0xa0ff] = payload(0x38ff);
  for (const sealed_case& c : cases) {
    SCOPED_TRACE(c.name);
    sealed_expectation x;
    ASSERT_TRUE(
        expect_sealed_run(sealed_table(), kLayout, before, c.decisions, &x));
    std::vector<std::string> calls;
    for (const std::vector<std::string>& run : c.calls)
      calls.insert(calls.end(), run.begin(), run.end());
    EXPECT_EQ(x.calls, calls);
    EXPECT_EQ(x.out, c.out);
    EXPECT_TRUE(x.flash == after);
  }
}

TEST(SealedModel, RefusesBytesShortOfTheTableArea) {
  sealed_expectation x;
  EXPECT_FALSE(expect_sealed_run(std::vector<unsigned char>(511, 0), kLayout,
                                 model_old_flash(0xc000), {}, &x));
}

}  // namespace
