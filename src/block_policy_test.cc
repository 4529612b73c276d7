#include "block_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A piece of three 16-byte blocks holding 40 data bytes: block 2 holds 8
// data bytes and then 0xff.
struct fixture {
  std::vector<unsigned char> data;
  piece_target t;
  std::vector<unsigned char> target;  // what the extent must hold
  fixture() : data(40) {
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<unsigned char>(i + 1);
    t = {data.data(), 40, 48, 16};
    target = data;
    target.resize(48, 0xff);
  }
};

TEST(BlockPolicy, FirstDifferenceAgainstDataThenErased) {
  fixture f;
  EXPECT_EQ(piece_blocks(f.t), 3u);
  std::vector<unsigned char> flash = f.target;
  for (uint32_t at : {0u, 16u, 32u})
    EXPECT_EQ(block_first_difference(f.t, at, flash.data() + at, 16), 16u);
  flash[41] = 0x7f;  // in the erased tail of block 2
  EXPECT_EQ(block_first_difference(f.t, 32, flash.data() + 32, 16), 9u);
  flash[39] = 0;  // the last data byte
  EXPECT_EQ(block_first_difference(f.t, 32, flash.data() + 32, 16), 7u);
  EXPECT_EQ(block_first_difference(f.t, 36, flash.data() + 36, 12), 3u);
  // Erased flash differs at the first data byte, not where the data is 0xff.
  const std::vector<unsigned char> erased(48, 0xff);
  EXPECT_EQ(block_first_difference(f.t, 0, erased.data(), 16), 0u);
  // An erase-only piece: all 0xff.
  const piece_target erase_only{nullptr, 0, 32, 16};
  EXPECT_EQ(block_first_difference(erase_only, 16, erased.data(), 16), 16u);
  EXPECT_EQ(block_first_difference(erase_only, 0, f.target.data(), 16), 0u);
}

// The comparison goes by words where it can: against a byte-by-byte
// reference, at every alignment of the flash bytes and of the data, for
// a difference at every position, in the data and in the erased tail.
TEST(BlockPolicy, FirstDifferenceAtEveryAlignment) {
  std::vector<unsigned char> data(80);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<unsigned char>(0xa5 ^ (i * 7));
  std::vector<unsigned char> flash(96 + 8);
  for (uint32_t data_shift = 0; data_shift < 4; ++data_shift) {
    for (uint32_t flash_shift = 0; flash_shift < 4; ++flash_shift) {
      // 70 data bytes from data_shift, then 0xff to the extent's 96.
      const piece_target t{data.data() + data_shift, 70, 96, 96};
      unsigned char* f = flash.data() + flash_shift;
      for (uint32_t i = 0; i < 96; ++i)
        f[i] = i < t.len ? t.data[i] : 0xff;
      for (uint32_t at : {0u, 1u, 5u, 64u}) {
        const uint32_t count = 96 - at;
        EXPECT_EQ(block_first_difference(t, at, f + at, count), count);
        for (uint32_t wrong = at; wrong < 96; ++wrong) {
          const unsigned char kept = f[wrong];
          f[wrong] = static_cast<unsigned char>(kept ^ 0x10);
          EXPECT_EQ(block_first_difference(t, at, f + at, count), wrong - at)
              << "data +" << data_shift << " flash +" << flash_shift << " at "
              << at << " wrong " << wrong;
          f[wrong] = kept;
        }
      }
    }
  }
}

// Runs of adjacent differing blocks, as "first+blocks" in the order they
// are handed out, for a pattern of decisions ('x' differs).
std::string runs_of(const std::string& pattern) {
  run_builder b;
  run_begin(&b);
  std::string out;
  block_run r{};
  for (uint32_t i = 0; i < pattern.size(); ++i)
    if (run_add(&b, i, pattern[i] == 'x', &r))
      out += std::to_string(r.first) + "+" + std::to_string(r.blocks) + " ";
  if (run_end(&b, &r))
    out += std::to_string(r.first) + "+" + std::to_string(r.blocks) + " ";
  return out;
}

TEST(BlockPolicy, DifferingBlocksGroupIntoRuns) {
  EXPECT_EQ(runs_of(""), "");
  EXPECT_EQ(runs_of("...."), "");
  EXPECT_EQ(runs_of("xxxx"), "0+4 ");
  EXPECT_EQ(runs_of("x..x"), "0+1 3+1 ");
  EXPECT_EQ(runs_of(".xx.xxx."), "1+2 4+3 ");
}

TEST(BlockPolicy, RunDataLength) {
  fixture f;
  EXPECT_EQ(run_data_length(f.t, {0, 3}), 40u);
  EXPECT_EQ(run_data_length(f.t, {1, 1}), 16u);
  EXPECT_EQ(run_data_length(f.t, {2, 1}), 8u);
  EXPECT_EQ(run_data_length(f.t, {1, 2}), 24u);
  const piece_target erase_only{nullptr, 0, 32, 16};
  EXPECT_EQ(run_data_length(erase_only, {0, 2}), 0u);
  EXPECT_EQ(run_start(f.t, {2, 1}), 32u);
  EXPECT_EQ(run_length(f.t, {1, 2}), 32u);
}

}  // namespace
