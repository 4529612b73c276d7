/*
 * Checks plan_build piece by piece against small flash layouts, and also the layout parser, its
 * erase-size overrides and the printed report. Most listings go through read_layout, which parses
 * them from memory; tables come from make_table or the reference file. The main test is a list of
 * cases, each pairing a table and a listing with the expected run status and pieces, which
 * expect_pieces compares in order. Refused tables, unknown erase sizes and an empty layout are
 * covered apart from that list.
 */
#include "update_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "plan_report.h"
#include "table_bytes.h"
#include "table_check.h"

namespace {

// Four partitions: the boot loader in 4 KiB blocks, the rest in 64 KiB.
// The reference table's kernel crosses from mtd1 into mtd2 and its file
// system from mtd2 into mtd3.
constexpr char kCrossingLayout[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00080000 00001000 \"u-boot\"\n"
    "mtd1: 00100000 00010000 \"kernel-a\"\n"
    "mtd2: 00400000 00010000 \"kernel-b\"\n"
    "mtd3: 00800000 00010000 \"rootfs\"\n";

// Three partitions of one 64 KiB block each.
constexpr char kThreeBlocks[] =
    "dev: size erasesize name\n"
    "mtd0: 00010000 00010000 \"a\"\n"
    "mtd1: 00010000 00010000 \"b\"\n"
    "mtd2: 00010000 00010000 \"c\"\n";

// fmemopen reads straight from the buffer, so copy has to live until fclose; it also wants a
// non-const pointer, which the literal can't give. The parser's error text is dropped and only its
// status comes back.
int read_layout(const char* text, flash_layout* layout) {
  std::string copy(text);
  FILE* f = fmemopen(copy.data(), copy.size(), "r");
  std::string error;
  const int status = flash_layout_parse(f, layout, &error);
  std::fclose(f);
  return status;
}

// Uses EXPECT because gtest's fatal assertions return without a value and don't compile in a
// function that returns one. After a failed read the caller still runs, with whatever bytes holds.
std::vector<unsigned char> reference_table() {
  std::vector<unsigned char> bytes;
  std::string error;
  EXPECT_EQ(read_file_bytes(REFERENCE_TABLE, &bytes, &error), 0) << error;
  return bytes;
}

// One row per piece, with p naming the entry it belongs to. start_off and end_off count from the
// start of the partition, end_off being exclusive. A row for a piece that succeeds may leave
// status out.
struct expected_piece {
  uint32_t p;
  const char* dev;
  uint32_t start_off, end_off, erase, len, data_off;
  int status = kStatusOk;
};

// Treats the pieces of all entries as one sequence, so n runs on across entries and the last check
// catches missing pieces. ASSERT_LT guards the indexing, but it leaves only this helper, not the
// calling test. A piece with an unknown erase size fails here.
void expect_pieces(const update_plan& plan,
                   const std::vector<expected_piece>& expected) {
  size_t n = 0;
  for (const plan_entry& e : plan.entries) {
    for (const plan_piece& piece : e.pieces) {
      ASSERT_LT(n, expected.size());
      const expected_piece& x = expected[n++];
      SCOPED_TRACE(testing::Message() << "piece " << n - 1);
      EXPECT_EQ(e.p, x.p);
      EXPECT_STREQ(piece.cut.partition->dev_path, x.dev);
      EXPECT_EQ(piece.cut.start_off, x.start_off);
      EXPECT_EQ(piece.cut.end_off, x.end_off);
      EXPECT_TRUE(piece.erase_known);
      EXPECT_EQ(piece.erase_length, x.erase);
      EXPECT_EQ(piece.cut.len, x.len);
      // An erase-only piece carries no data, so the data_off in its row is just a filler.
      if (!piece.cut.erase_only) {
        EXPECT_EQ(piece.cut.data_off, x.data_off);
      }
      EXPECT_EQ(piece.status, x.status);
    }
  }
  EXPECT_EQ(n, expected.size());
}

struct plan_case {
  const char* name;
  std::vector<unsigned char> table;
  const char* listing;
  const char* erase_size;  // a --erase-size option, or nullptr
  int status;
  int exit_status;
  size_t entries;
  const char* failure;  // the last entry's failure line
  std::vector<expected_piece> pieces;
};

TEST(UpdatePlan, Plans) {
  // Table ranges have an inclusive end and pieces an exclusive one: 0x8000..0xffff becomes 0x8000
  // to 0x10000. The erase length is the data length rounded up to whole blocks: 0x444 bytes in
  // 0x10000 blocks erase 0x10000, and 0x1001 bytes in 0x18000 blocks erase 0x18000. When an entry
  // crosses a partition border, data_off moves on by the previous piece's len: 0x7288 + 0xc0000 =
  // 0xc7288. A misaligned piece has erase 0, as plan_one returns before setting it.
  const plan_case cases[] = {
      {"the reference table on crossing partitions",
       reference_table(),
       kCrossingLayout,
       nullptr,
       kStatusOk,
       0,
       4,
       "",
       {
           {0, "/dev/mtd0", 0x1000, 0x2000, 0x1000, 0x1000, 0x5e44},
           {20, "/dev/mtd1", 0x0, 0x40000, 0x10000, 0x444, 0x6e44},
           {40, "/dev/mtd1", 0x40000, 0x100000, 0xc0000, 0xc0000, 0x7288},
           {40, "/dev/mtd2", 0x0, 0x240000, 0x230000, 0x225774, 0xc7288},
           {60, "/dev/mtd2", 0x240000, 0x400000, 0x1c0000, 0x1c0000, 0x2ec9fc},
           {60, "/dev/mtd3", 0x0, 0x4c0000, 0x350000, 0x349070, 0x4ac9fc},
       }},
      {"a misaligned piece stops the run with the updater's message",
       reference_table(),
       kCrossingLayout,
       "mtd0=0x10000",
       kStatusMisaligned,
       253,
       1,
       "erase section (0x00001000, 0x00002000) don't align",
       {{0, "/dev/mtd0", 0x1000, 0x2000, 0, 0x1000, 0x5e44,
         kStatusMisaligned}}},
      {"a piece whose start alone is off an erase block",
       make_table({{0, 0, 0x100, 0x8000, 0xffff}}, 0x100),
       kThreeBlocks,
       nullptr,
       kStatusMisaligned,
       253,
       1,
       "erase section (0x00008000, 0x00010000) don't align",
       {{0, "/dev/mtd0", 0x8000, 0x10000, 0, 0x100, 0, kStatusMisaligned}}},
      {"an erase size that is not a power of 2",
       make_table({{0, 0, 0x1001, 0, 0x2ffff}}, 0x1001),
       "dev: size erasesize name\nmtd0: 00030000 00018000 \"odd\"\n",
       nullptr,
       kStatusOk,
       0,
       1,
       "",
       {{0, "/dev/mtd0", 0, 0x30000, 0x18000, 0x1001, 0}}},
      // An erase-only entry over mtd1's tail and all of mtd2, running past
      // the flash: leading pieces erase whole pieces, then the run fails.
      {"a range past the last partition after its leading pieces",
       make_table({{1, 0x40, 0, 0x10000, 0x3ffff}, {2, 0, 0, 0x60000, 0x6ffff}},
                  16),
       kThreeBlocks,
       nullptr,
       kStatusNotFound,
       255,
       1,
       "Can't find the partition of image.",
       {{0, "/dev/mtd1", 0, 0x10000, 0x10000, 0, 0},
        {0, "/dev/mtd2", 0, 0x10000, 0x10000, 0, 0}}},
      {"data ending in the first partition leaves empty pieces",
       make_table({{0, 0, 0x100, 0x0, 0x2ffff}}, 0x100),
       kThreeBlocks,
       nullptr,
       kStatusOk,
       0,
       1,
       "",
       {{0, "/dev/mtd0", 0, 0x10000, 0x10000, 0x100, 0},
        {0, "/dev/mtd1", 0, 0x10000, 0, 0, 0},
        {0, "/dev/mtd2", 0, 0x10000, 0, 0, 0}}},
  };
  for (const plan_case& c : cases) {
    SCOPED_TRACE(c.name);
    flash_layout layout;
    ASSERT_EQ(read_layout(c.listing, &layout), 0);
    std::string error;
    // Overrides the listing: with mtd0=0x10000 the piece 0x1000..0x2000, aligned to the listed 4
    // KiB blocks, becomes misaligned.
    if (c.erase_size) {
      ASSERT_EQ(flash_layout_set_erase_size(&layout, c.erase_size, &error), 0);
    }
    update_plan plan;
    plan_build({c.table.data(), c.table.size()}, layout, &plan);
    EXPECT_TRUE(plan.table_ok);
    EXPECT_EQ(plan.status, c.status);
    // Only the low 8 bits survive, so -3 becomes 253 and -1 becomes 255.
    EXPECT_EQ(plan_exit_status(plan.status), c.exit_status);
    EXPECT_FALSE(plan.unchecked);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_EQ(plan.entries.size(), c.entries);
    EXPECT_EQ(plan.entries.back().failure, c.failure);
    EXPECT_EQ(plan.entries.back().status, c.status);
    expect_pieces(plan, c.pieces);
  }
}

TEST(UpdatePlan, RefusedTableAndEmptyListAndUnknownEraseSizes) {
  flash_layout layout;
  ASSERT_EQ(read_layout("dev: size erasesize name\nmtd0: 00010000\n", &layout),
            0);
  // A line that lacks the erase size still yields a partition, with erasesize 0.
  ASSERT_EQ(layout.partitions.size(), 1u);
  EXPECT_EQ(layout.partitions[0].erasesize, 0u);

  // 26 entries' worth of table_size: refused before any erase.
  const std::vector<unsigned char> refused =
      make_table({{0, 0, 0, 0, 0xffff}}, 64, 520);
  // One plan serves all three builds, which relies on plan_build resetting its results each time.
  update_plan plan;
  plan_build({refused.data(), refused.size()}, layout, &plan);
  EXPECT_FALSE(plan.table_ok);
  EXPECT_EQ(plan.status, -1);
  // The expected text comes from image_table_check itself, so rewording the refusal doesn't break
  // this test.
  char problem[kTableProblemChars];
  image_table_check({refused.data(), refused.size()}, problem);
  EXPECT_EQ(plan.table_problem, problem);
  EXPECT_TRUE(plan.entries.empty());

  // No erase size in the listing: the piece is planned, its alignment not.
  const std::vector<unsigned char> table =
      make_table({{0, 0, 0, 0x100, 0x1ff}}, 0);
  plan_build({table.data(), table.size()}, layout, &plan);
  EXPECT_EQ(plan.status, 0);
  EXPECT_TRUE(plan.unchecked);
  ASSERT_EQ(plan.entries[0].pieces.size(), 1u);
  EXPECT_FALSE(plan.entries[0].pieces[0].erase_known);

  flash_layout empty;
  ASSERT_EQ(read_layout("dev: size erasesize name\n", &empty), 0);
  // With no partitions nothing can be cut, so the entry is kept without pieces and fails as not
  // found.
  plan_build({table.data(), table.size()}, empty, &plan);
  EXPECT_EQ(plan.status, kStatusNotFound);
  EXPECT_EQ(plan_exit_status(plan.status), 255);
  EXPECT_TRUE(plan.entries[0].pieces.empty());
}

TEST(FlashLayout, EraseSizeOptions) {
  flash_layout layout;
  ASSERT_EQ(read_layout(kCrossingLayout, &layout), 0);
  ASSERT_EQ(layout.partitions.size(), 4u);
  EXPECT_EQ(layout.partitions[0].name, "u-boot");
  EXPECT_EQ(layout.partitions[0].erasesize, 0x1000u);
  EXPECT_EQ(layout.partitions[3].erasesize, 0x10000u);
  std::string error;
  // A bare size applies to all partitions, while the mtd3= form changes just that one; 4K is 4 *
  // 1024 = 0x1000.
  EXPECT_EQ(flash_layout_set_erase_size(&layout, "0x20000", &error), 0);
  for (const partition_info& info : layout.partitions)
    EXPECT_EQ(info.erasesize, 0x20000u);
  EXPECT_EQ(flash_layout_set_erase_size(&layout, "mtd3=4K", &error), 0);
  EXPECT_EQ(layout.partitions[3].erasesize, 0x1000u);
  EXPECT_EQ(layout.partitions[2].erasesize, 0x20000u);
  // mtd3 is the last partition here, so mtd4 is refused, and so is a size of 0.
  EXPECT_EQ(flash_layout_set_erase_size(&layout, "mtd4=4K", &error), -1);
  EXPECT_EQ(error, "no partition mtd4 in the /proc/mtd copy");
  EXPECT_EQ(flash_layout_set_erase_size(&layout, "mtd1=0", &error), -1);
  EXPECT_EQ(error, "bad erase size '0'");
}

// /proc/mtd itself and a pipe cannot be read twice or told their size.
TEST(FlashLayout, ReadsAListingThatCannotBeRewound) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text(kCrossingLayout);
  // The listing is far smaller than a pipe's buffer, so this write doesn't block although nothing
  // is reading yet.
  ASSERT_EQ(write(fds[1], text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  // With the write end still open the parser would wait for more input instead of seeing end of
  // file.
  close(fds[1]);
  FILE* f = fdopen(fds[0], "r");
  ASSERT_NE(f, nullptr);
  flash_layout layout;
  std::string error;
  EXPECT_EQ(flash_layout_parse(f, &layout, &error), 0) << error;
  std::fclose(f);
  ASSERT_EQ(layout.partitions.size(), 4u);
  EXPECT_EQ(layout.partitions[0].name, "u-boot");
  EXPECT_EQ(layout.partitions[0].erasesize, 0x1000u);
  EXPECT_EQ(layout.partitions[3].name, "rootfs");
  EXPECT_EQ(layout.partitions[3].erasesize, 0x10000u);
  // end is counted over the whole flash, here the sum of the four sizes: 0x80000 + 0x100000 +
  // 0x400000 + 0x800000.
  EXPECT_EQ(layout.partitions[3].mtd->end, 0xd80000u);
}

TEST(PlanReport, PrintsThePiecesTheFailureAndTheResult) {
  // The first entry spans both partitions. Its part in mtd0 fills one 0x8000 block, but the rest
  // ends at 0x8000, inside mtd1's 0x10000 block, so the run stops there and the second entry
  // doesn't appear in the report.
  const std::vector<unsigned char> bytes =
      make_table({{0x12345678, 0, 0x20, 0x8000, 0x17fff},
                  {0x12345678, 0, 0, 0x11000, 0x11fff}},
                 0x20);
  flash_layout layout;
  ASSERT_EQ(read_layout("dev: size erasesize name\n"
                        "mtd0: 00010000 00008000 \"boot\"\n"
                        "mtd1: 00010000 00010000 \"env\"\n",
                        &layout),
            0);
  update_plan plan;
  plan_build({bytes.data(), bytes.size()}, layout, &plan);
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  report_plan(out, layout, plan);
  // open_memstream brings text and length up to date on a flush or close, so the stream is closed
  // before they are read. The buffer is then the caller's to free.
  std::fclose(out);
  EXPECT_EQ(std::string(text, length),
            "partitions:\n"
            "  mtd0 /dev/mtd0 0x00000000 +0x00010000 erasesize 0x00008000 "
            "\"boot\"\n"
            "  mtd1 /dev/mtd1 0x00010000 +0x00010000 erasesize 0x00010000 "
            "\"env\"\n"
            "plan:\n"
            "index:0 write 0x00008000..0x00017fff\n"
            "  /dev/mtd0 start 0x00008000 end 0x00010000 erase 0x00008000 "
            "data 0x00000020 data_off 0x00000000\n"
            "  /dev/mtd1 start 0x00000000 end 0x00008000 erase - data "
            "0x00000000 data_off 0x00000000\n"
            "  erase section (0x00000000, 0x00008000) don't align\n"
            "result: fwupdate stops at index:0, status -3, exit status 253\n");
  std::free(text);
}

}  // namespace
