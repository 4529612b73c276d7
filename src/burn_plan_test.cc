/*
 * Runs the cut over made-up partition maps and compares the pieces with hand-computed ones. Each
 * case builds a partition_list, starts a cursor on its head and collects pieces until
 * burn_cut_next returns something other than kCutPiece. The final result is checked along with the
 * pieces, because a range that leaves the map still yields the pieces before the gap.
 */
#include "burn_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A partition list laid back to back from address 0, as /proc/mtd gives.
class partition_list {
 public:
  explicit partition_list(const std::vector<uint32_t>& sizes) {
    // Both vectors get their final size before any pointer is taken: records point at one another
    // and into the path strings, and a later resize could leave those pointers dangling.
    records_.resize(sizes.size());
    paths_.resize(sizes.size());
    uint32_t address = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      paths_[i] = "/dev/mtd" + std::to_string(i);
      records_[i] = {address,
                     address + sizes[i],
                     paths_[i].data(),
                     i + 1 < sizes.size() ? &records_[i + 1] : nullptr,
                     0,
                     false,
                     0,
                     ""};
      // The running sum makes each partition start where the one before it ends, so sizes 0x4000
      // and 0x4000 give [0, 0x4000) and [0x4000, 0x8000).
      address += sizes[i];
    }
  }
  const pelk_mtd_info* head() const {
    // An empty list gives null, which the walk takes as no partitions: its first call returns
    // kCutNoPartition.
    return records_.empty() ? nullptr : records_.data();
  }

 private:
  std::vector<pelk_mtd_info> records_;
  std::vector<std::string> paths_;
};

struct expected_piece {
  std::string dev_path;
  // As in burn_piece, offsets are relative to the partition and end_off is exclusive, while an
  // entry's flash end address is inclusive.
  uint32_t start_off, end_off, data_off, len;
};

struct cut_case {
  const char* name;
  std::vector<uint32_t> partition_sizes;
  // Values run in the order reservations, offset, size, flash start address, flash end address.
  image_entry entry;
  std::vector<expected_piece> pieces;
  burn_cut_result result;  // kCutDone, or kCutNoPartition after the pieces
};

// An erase-only entry has size 0; its offset is carried but unused.
TEST(BurnPlan, CutsRangesAtPartitionBoundaries) {
  // Two cases sit on edges of the end test. A range ending at 0x7fff has range_end 0x8000, equal
  // to the second partition's end, so the walk finishes there and the third gets no piece. At the
  // top of the address space, 0xfffffffe plus 1 is 0xffffffff, the last range_end that does not
  // wrap to 0.
  const cut_case cases[] = {
      {"the kernel entry across two partitions, in numbers",
       {0x200000, 0xe00000},
       {0x12345678, 0x7288, 0x2e5774, 0xc0000, 0x3bffff},
       {{"/dev/mtd0", 0xc0000, 0x200000, 0x7288, 0x140000},
        {"/dev/mtd1", 0, 0x1c0000, 0x147288, 0x1a5774}},
       kCutDone},
      {"a range inside one partition",
       {0x80000, 0x80000},
       {0, 0x6e44, 0x444, 0x80000, 0xbffff},
       {{"/dev/mtd1", 0, 0x40000, 0x6e44, 0x444}},
       kCutDone},
      {"a range equal to a whole partition",
       {0x1000, 0x3000, 0x1000},
       {0, 0x10, 0x3000, 0x1000, 0x3fff},
       {{"/dev/mtd1", 0, 0x3000, 0x10, 0x3000}},
       kCutDone},
      {"a range ending exactly at the next partition's end",
       {0x4000, 0x4000, 0x4000},
       {0, 0, 0x5000, 0x2000, 0x7fff},
       {{"/dev/mtd0", 0x2000, 0x4000, 0, 0x2000},
        {"/dev/mtd1", 0, 0x4000, 0x2000, 0x3000}},
       kCutDone},
      {"a range running past the last partition",
       {0x4000, 0x4000},
       {0, 0, 0x2000, 0x2000, 0x9fff},
       {{"/dev/mtd0", 0x2000, 0x4000, 0, 0x2000},
        {"/dev/mtd1", 0, 0x4000, 0, 0}},
       kCutNoPartition},
      {"an erase-only entry across two partitions",
       {0x4000, 0x4000},
       {0, 0xdeadbeef, 0, 0x3000, 0x4fff},
       {{"/dev/mtd0", 0x3000, 0x4000, 0xdeadbeef, 0},
        {"/dev/mtd1", 0, 0x1000, 0xdeadbeef, 0}},
       kCutDone},
      {"data ending inside the first of three partitions",
       {0x4000, 0x1000, 0x2000, 0x4000},
       {0, 0x100, 0x800, 0x2000, 0x6fff},
       {{"/dev/mtd0", 0x2000, 0x4000, 0x100, 0x800},
        {"/dev/mtd1", 0, 0x1000, 0x100, 0},
        {"/dev/mtd2", 0, 0x2000, 0x100, 0}},
       kCutDone},
      {"a start that no partition holds",
       {0x4000},
       {0, 0, 0x100, 0x8000, 0x8fff},
       {},
       kCutNoPartition},
      {"an empty partition list",
       {},
       {0, 0, 0x100, 0, 0xfff},
       {},
       kCutNoPartition},
      {"a zero-size partition is stepped over",
       {0x2000, 0, 0x2000},
       {0, 0, 0x3000, 0x1000, 0x3fff},
       {{"/dev/mtd0", 0x1000, 0x2000, 0, 0x1000},
        {"/dev/mtd2", 0, 0x2000, 0x1000, 0x2000}},
       kCutDone},
      {"the top of the 32-bit address space",
       {0xfffff000u, 0xfffu},
       {0, 0, 0x800, 0xffffe000u, 0xfffffffeu},
       {{"/dev/mtd0", 0xffffe000u, 0xfffff000u, 0, 0x800},
        {"/dev/mtd1", 0, 0xfff, 0, 0}},
       kCutDone},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must outlive the collected pieces, which point into its records.
    const partition_list partitions(c.partition_sizes);
    burn_cursor cursor;
    burn_cut_begin(&cursor, c.entry, partitions.head());
    std::vector<burn_piece> got;
    burn_piece piece;
    burn_cut_result result;
    while ((result = burn_cut_next(&cursor, &piece)) == kCutPiece)
      got.push_back(piece);
    EXPECT_EQ(result, c.result);
    // Once ended, the cut hands out nothing more.
    EXPECT_NE(burn_cut_next(&cursor, &piece), kCutPiece);
    // Must be fatal: the loop below indexes c.pieces by positions in got. A mismatch ends the
    // whole test, so later cases do not run.
    ASSERT_EQ(got.size(), c.pieces.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      // The expected side is a std::string, so this compares the path text and not the pointers.
      EXPECT_EQ(got[i].partition->dev_path, c.pieces[i].dev_path);
      EXPECT_EQ(got[i].start_off, c.pieces[i].start_off);
      EXPECT_EQ(got[i].end_off, c.pieces[i].end_off);
      EXPECT_EQ(got[i].len, c.pieces[i].len);
      if (c.entry.size != 0) {
        EXPECT_EQ(got[i].data_off, c.pieces[i].data_off);
      }
      // The flag follows from the entry's size alone: a piece that gets no data because the data
      // ended earlier has len 0 but is not erase-only.
      EXPECT_EQ(got[i].erase_only, c.entry.size == 0);
    }
  }
}

}  // namespace
