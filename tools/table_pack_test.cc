#include "table_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot_slot.h"
#include "file_bytes.h"
#include "image_table.h"
#include "le_words.h"
#include "seal_preview.h"
#include "table_bind.h"
#include "table_binding.h"
#include "table_seal.h"
#include "temp_dir.h"
#include "update_plan.h"

namespace {

class TablePack : public ::testing::Test {
 protected:
  // Packs manifest text written into the scratch folder.
  int pack(const std::string& text,
           uint32_t erase_size = 0,
           bool sealed = false) {
    manifest m;
    if (manifest_read(dir.write("up.manifest", text), &m, &error) != 0)
      return -2;
    return table_pack(m, erase_size, &bytes, &error, sealed);
  }

  temp_dir dir;
  std::vector<unsigned char> bytes;
  std::string error;
};

TEST_F(TablePack, LaysOutHeaderEntriesFillAndPayload) {
  dir.write("boot.bin", std::string(0x1000, 'B'));
  dir.write("kernel.img", "KERNEL-7");
  ASSERT_EQ(pack("write boot.bin at 0x1000..0x1fff\n"
                 "erase 0x40000 +0x40000 reservations 7\n"
                 "write kernel.img at 0x80000 +0x10000\n"),
            0)
      << error;
  ASSERT_EQ(bytes.size(), 512u + 0x1000 + 8);
  EXPECT_EQ(le32_at(bytes, 0), 60u);
  const uint32_t expected[3][5] = {
      {0x12345678, 0, 0x1000, 0x1000, 0x1fff},
      {7, 0, 0, 0x40000, 0x7ffff},
      {0x12345678, 0x1000, 8, 0x80000, 0x8ffff},
  };
  for (size_t k = 0; k < 3; ++k)
    for (size_t f = 0; f < 5; ++f)
      EXPECT_EQ(le32_at(bytes, 4 + 20 * k + 4 * f), expected[k][f])
          << "entry " << k << " field " << f;
  for (size_t at = 64; at < 512; ++at)
    ASSERT_EQ(bytes[at], 0) << "fill byte " << at;
  EXPECT_EQ(std::string(bytes.begin() + 512, bytes.begin() + 512 + 0x1000),
            std::string(0x1000, 'B'));
  EXPECT_EQ(std::string(bytes.begin() + 512 + 0x1000, bytes.end()), "KERNEL-7");
}

TEST_F(TablePack, SameManifestSameBytes) {
  dir.write("a.bin", "first image");
  dir.write("b.bin", std::string(3000, '\x5a'));
  const char* text = "write a.bin at 0..0xfff\nwrite b.bin at 0x1000 +4K\n";
  ASSERT_EQ(pack(text), 0) << error;
  const std::vector<unsigned char> first = bytes;
  ASSERT_EQ(write_file_bytes(dir.file("t1"), first, &error), 0);
  ASSERT_EQ(pack(text), 0) << error;
  EXPECT_EQ(bytes, first);
  std::vector<unsigned char> reread;
  ASSERT_EQ(read_file_bytes(dir.file("t1"), &reread, &error), 0);
  EXPECT_EQ(reread, first);
}

TEST_F(TablePack, EmptyManifestGivesAnEmptyTable) {
  ASSERT_EQ(pack("# nothing to do\n"), 0) << error;
  EXPECT_EQ(bytes, std::vector<unsigned char>(512, 0));
}

TEST_F(TablePack, RefusesWhatCannotBePlaced) {
  dir.write("four.bin", "1234");
  dir.write("empty.bin", "");
  struct {
    const char* text;
    uint32_t erase_size;
    const char* message;  // after "<dir>/up.manifest:"
  } const cases[] = {
      {"write four.bin at 0..2", 0,
       "1: 'four.bin' is 0x00000004 bytes, larger than its range of 0x00000003 "
       "bytes"},
      {"erase 0..0xfff\nwrite missing.bin at 0..0xfff", 0,
       "2: cannot read DIR/missing.bin: No such file or directory"},
      {"write empty.bin at 0..0xfff", 0,
       "1: 'empty.bin' is empty: an entry without data erases its whole range; "
       "say 'erase' for that"},
      {"erase 0x10000..0x1ffff\nerase 0x1000..0x10fff", 0x10000,
       "2: range 0x00001000..0x00010fff does not start and end on 0x10000-byte "
       "erase blocks"},
      {"erase 0x10000..0x1fffe", 0x10000,
       "1: range 0x00010000..0x0001fffe does not start and end on 0x10000-byte "
       "erase blocks"},
      {"erase 0x10000..0x20000", 0x10000,
       "1: range 0x00010000..0x00020000 does not start and end on 0x10000-byte "
       "erase blocks: END is the range's last byte, inclusive: "
       "0x00010000..0x0001ffff"},
      // An erase that reaches only the last byte an earlier entry wrote.
      {"write four.bin at 0..0xfff\nerase 0x3..0xfff", 0,
       "2: erasing 0x00000003..0x00000fff destroys data that line 1 wrote "
       "('four.bin' at 0x00000000..0x00000003)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack(c.text, c.erase_size), -1) << c.text;
    std::string expected = dir.file("up.manifest:") + c.message;
    const size_t at = expected.find("DIR");
    if (at != std::string::npos)
      expected.replace(at, 3, dir.path());
    EXPECT_EQ(error, expected);
  }
  // Aligned ranges pass with the same erase size.
  EXPECT_EQ(
      pack("erase 0x10000..0x2ffff\nwrite four.bin at 0x30000 +64K", 0x10000),
      0)
      << error;
  // Erases that end just before an earlier entry's data or start just after.
  EXPECT_EQ(pack("write four.bin at 0x10..0x13\nerase 0..0xf\n"
                 "erase 0x14..0xfff"),
            0)
      << error;
}

TEST_F(TablePack, RefusesMoreEntriesThanTheTableHolds) {
  manifest m;
  m.name = "built";
  for (uint32_t k = 0; k < 26; ++k)
    m.entries.push_back({static_cast<int>(k + 1), true, "", "", k * 0x1000,
                         k * 0x1000 + 0xfff, kDefaultReservations});
  EXPECT_EQ(table_pack(m, 0, &bytes, &error), -1);
  EXPECT_EQ(error, "built: 26 entries: an image table holds at most 25");
  m.entries.pop_back();
  ASSERT_EQ(table_pack(m, 0, &bytes, &error), 0) << error;
  EXPECT_EQ(le32_at(bytes, 0), 500u);
}

// A sealed table is the plain one with the trailer over the end of its
// fill, carrying the manifest's options; the updater's seal check passes.
TEST_F(TablePack, SealsWithTheManifestsOptions) {
  dir.write("boot.bin", std::string(0x1000, 'B'));
  const std::string entries =
      "write boot.bin at 0x1000..0x1fff\nerase 0x4000 +4K\n";
  ASSERT_EQ(pack(entries), 0) << error;
  const std::vector<unsigned char> plain = bytes;
  const struct {
    const char* options;
    uint32_t flags;
  } cases[] = {
      {"", kSealVerify | kSealSkipUnchanged},
      {"option verify off\n", kSealSkipUnchanged},
      {"option skip-unchanged off\n", kSealVerify},
      {"option verify off\noption skip-unchanged off\n", 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(pack(c.options + entries, 0, true), 0) << error;
    ASSERT_EQ(bytes.size(), plain.size());
    EXPECT_TRUE(
        std::equal(bytes.begin(), bytes.begin() + kSealOffset, plain.begin()));
    EXPECT_TRUE(std::equal(bytes.begin() + kPayloadOffset, bytes.end(),
                           plain.begin() + kPayloadOffset));
    const image_table_view view{bytes.data(), bytes.size()};
    ASSERT_TRUE(table_seal_present(view));
    table_seal seal;
    char problem[kTableProblemChars];
    EXPECT_EQ(table_seal_check(view, &seal, problem), 0) << problem;
    EXPECT_EQ(seal.flags, c.flags) << c.options;
    EXPECT_EQ(seal.payload_length, 0x1000u);
  }
}

TEST_F(TablePack, SealedTableHoldsTwentyTwoEntries) {
  manifest m;
  m.name = "built";
  for (uint32_t k = 0; k < 23; ++k)
    m.entries.push_back({static_cast<int>(k + 1), true, "", "", k * 0x1000,
                         k * 0x1000 + 0xfff, kDefaultReservations});
  EXPECT_EQ(table_pack(m, 0, &bytes, &error, true), -1);
  EXPECT_EQ(error,
            "built: 23 entries: a sealed table holds at most 22, its seal "
            "takes the last 52 bytes of the table area (--plain packs up to "
            "25)");
  ASSERT_EQ(table_pack(m, 0, &bytes, &error, false), 0) << error;
  m.entries.pop_back();
  ASSERT_EQ(table_pack(m, 0, &bytes, &error, true), 0) << error;
  EXPECT_EQ(le32_at(bytes, 0), 440u);
}

// An A/B table: slot a's entries, then slot b's pointing at the same
// data, the slot record in the table area and the seal's slot flag.
TEST_F(TablePack, AbTableRecordsTheSlotsAndHoldsEachImageOnce) {
  dir.write("fit.itb", "FIT-IMAGE");
  const std::string ab =
      "slot a 0x10000 +64K\nslot b 0x20000 +64K\n"
      "environment 0x4000 +4K 0x8000 +4K\n"
      "write fit.itb at slot 0 +32K\nerase slot 0x8000 +32K\n";
  ASSERT_EQ(pack(ab, 0x1000, true), 0) << error;
  ASSERT_EQ(bytes.size(), kPayloadOffset + 9);
  EXPECT_EQ(le32_at(bytes, 0), 80u);
  const uint32_t expected[4][5] = {
      {0x12345678, 0, 9, 0x10000, 0x17fff},
      {0x12345678, 0, 0, 0x18000, 0x1ffff},
      {0x12345678, 0, 9, 0x20000, 0x27fff},
      {0x12345678, 0, 0, 0x28000, 0x2ffff},
  };
  for (size_t k = 0; k < 4; ++k)
    for (size_t f = 0; f < 5; ++f)
      EXPECT_EQ(le32_at(bytes, 4 + 20 * k + 4 * f), expected[k][f])
          << "entry " << k << " field " << f;
  const image_table_view view{bytes.data(), bytes.size()};
  table_seal seal;
  char problem[kTableProblemChars];
  ASSERT_EQ(table_seal_check(view, &seal, problem), 0) << problem;
  EXPECT_EQ(seal.flags, kSealVerify | kSealSkipUnchanged | kSealSlots);
  slot_record record;
  ASSERT_EQ(slot_record_read(view, nullptr, &record), 0);
  EXPECT_EQ(record.slot_entries[0], 0x3u);
  EXPECT_EQ(record.slot_entries[1], 0xcu);
  EXPECT_EQ(record.env_copy[0], 0x4000u);
  EXPECT_EQ(record.env_copy[1], 0x8000u);
  EXPECT_EQ(record.env_size, 0x1000u);
  // The retry is the seal's flag only: the table's bytes stay.
  const std::vector<unsigned char> once = bytes;
  ASSERT_EQ(pack(ab + "option retry on\n", 0x1000, true), 0) << error;
  ASSERT_EQ(table_seal_check({bytes.data(), bytes.size()}, &seal, problem), 0)
      << problem;
  EXPECT_EQ(seal.flags,
            kSealVerify | kSealSkipUnchanged | kSealSlots | kSealRetry);
  EXPECT_TRUE(
      std::equal(once.begin(), once.begin() + kSealOffset + 12, bytes.begin()));

  EXPECT_EQ(pack(ab, 0, false), -1);
  EXPECT_EQ(error, dir.file("up.manifest") +
                       ":1: an A/B update is sealed: it cannot go with "
                       "--plain");
  EXPECT_EQ(pack(ab, 0x2000, true), -1);
  EXPECT_EQ(error, dir.file("up.manifest") +
                       ":3: the environment's copy at 0x00004000 is not on "
                       "0x2000-byte erase blocks");
  // Eleven lines in the slots: 22 entries, two more than room is left;
  // refused as the manifest is read, naming its last line.
  std::string many =
      "slot a 0x10000 +64K\nslot b 0x20000 +64K\n"
      "environment 0x4000 +4K 0x8000 +4K\n";
  for (int k = 0; k < 11; ++k)
    many += "erase slot " + std::to_string(k * 4096) + " +4K\n";
  EXPECT_EQ(pack(many, 0, true), -2);
  EXPECT_EQ(error, dir.file("up.manifest") +
                       ":14: 11 entries in each slot: an A/B table holds at "
                       "most 20");
}

// A slot of several ranges packs as a slot of one range does: slot a's
// entries, then slot b's over the same data, each in the range it names.
// With one range in each slot, the named form packs the same bytes.
TEST_F(TablePack, NamedSlotRangesPackAsOneRangeDoes) {
  dir.write("zImage", "KERNEL");
  dir.write("rootfs.sqfs", "ROOT-FS");
  ASSERT_EQ(pack("slot a kernel at 0x10000 +16K\n"
                 "slot b kernel at 0x14000 +16K\n"
                 "slot a rootfs at 0x18000 +32K\n"
                 "slot b rootfs at 0x20000 +32K\n"
                 "environment 0x4000 +4K 0x8000 +4K\n"
                 "write zImage at slot kernel\n"
                 "write rootfs.sqfs at slot rootfs 0 +16K\n",
                 0x1000, true),
            0)
      << error;
  ASSERT_EQ(bytes.size(), kPayloadOffset + 13);
  const uint32_t expected[4][5] = {
      {0x12345678, 0, 6, 0x10000, 0x13fff},
      {0x12345678, 6, 7, 0x18000, 0x1bfff},
      {0x12345678, 0, 6, 0x14000, 0x17fff},
      {0x12345678, 6, 7, 0x20000, 0x23fff},
  };
  for (size_t k = 0; k < 4; ++k)
    for (size_t f = 0; f < 5; ++f)
      EXPECT_EQ(le32_at(bytes, 4 + 20 * k + 4 * f), expected[k][f])
          << "entry " << k << " field " << f;
  slot_record record;
  ASSERT_EQ(slot_record_read({bytes.data(), bytes.size()}, nullptr, &record),
            0);
  EXPECT_EQ(record.slot_entries[0], 0x3u);
  EXPECT_EQ(record.slot_entries[1], 0xcu);

  dir.write("fit.itb", "FIT-IMAGE");
  const std::string tail =
      "environment 0x4000 +4K 0x8000 +4K\noption release 7\n";
  ASSERT_EQ(pack("slot a 0x10000 +64K\nslot b 0x20000 +64K\n" + tail +
                     "write fit.itb at slot 0 +32K\n",
                 0x1000, true),
            0)
      << error;
  const std::vector<unsigned char> one = bytes;
  ASSERT_EQ(pack("slot a fit at 0x10000 +64K\nslot b fit at 0x20000 +64K\n" +
                     tail + "write fit.itb at slot fit 0 +32K\n",
                 0x1000, true),
            0)
      << error;
  EXPECT_EQ(bytes, one);
}

// --plain packs no seal, so an option line would be dropped unseen: it is
// refused, naming the first option's line.
TEST_F(TablePack, PlainRefusesOptionLines) {
  EXPECT_EQ(pack("erase 0..0xfff\noption skip-unchanged off\n"
                 "option verify on\n",
                 0, false),
            -1);
  EXPECT_EQ(error, dir.file("up.manifest") +
                       ":2: an option sets a sealed table's flags, and "
                       "--plain packs no seal");
  EXPECT_EQ(pack("option verify on\nerase 0..0xfff\n", 0, true), 0) << error;
  EXPECT_EQ(pack("erase 0..0xfff\n", 0, false), 0) << error;
}

TEST_F(TablePack, TheUpdatersOwnCheckIsTheLastWord) {
  // A range the manifest parser never produces, as a hand-built manifest
  // might hold it: the updater's check refuses it.
  manifest m;
  m.name = "built";
  m.entries.push_back({1, true, "", "", 0x2000, 0x1fff, 0});
  EXPECT_EQ(table_pack(m, 0, &bytes, &error), -1);
  EXPECT_EQ(error,
            "built: Image table refused: index:0 flash end address 0x00001fff "
            "lies below flash start address 0x00002000.");
}

}  // namespace

namespace {

// A device of 4 KiB blocks: boot, kernel, rootfs, data.
constexpr char kListing[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00004000 00001000 \"boot\"\n"
    "mtd1: 00008000 00001000 \"kernel\"\n"
    "mtd2: 00004000 00001000 \"rootfs\"\n"
    "mtd3: 00004000 00001000 \"data\"\n";

class TableBind : public TablePack {
 protected:
  int pack_bound(const std::string& text, const std::string& listing) {
    manifest m;
    if (manifest_read(dir.write("up.manifest", text), &m, &error) != 0)
      return -2;
    if (flash_layout_read(dir.write("proc_mtd", listing), &layout, &error) != 0)
      return -3;
    return table_pack(m, 0, &bytes, &error, true, &layout, "proc_mtd");
  }
  // The same, with the manifest's ranges free to name the listing's
  // partitions, as fwpack --proc-mtd reads it.
  int pack_named(const std::string& text, const std::string& listing) {
    manifest m;
    if (flash_layout_read(dir.write("proc_mtd", listing), &layout, &error) != 0)
      return -3;
    if (manifest_read(dir.write("up.manifest", text), &m, &error, &layout) != 0)
      return -2;
    return table_pack(m, 0, &bytes, &error, true, &layout, "proc_mtd");
  }

  flash_layout layout;
};

TEST_F(TableBind, RecordsThePartitionsThroughTheLastOneTouched) {
  dir.write("k.bin", std::string(0x1800, 'K'));
  ASSERT_EQ(pack_bound("write k.bin at 0x2000..0x5fff\n"
                       "option compatible acme,board-2\n",
                       kListing),
            0)
      << error;
  const image_table_view view{bytes.data(), bytes.size()};
  char problem[kTableProblemChars];
  table_seal seal;
  ASSERT_EQ(table_seal_check(view, &seal, problem), 0) << problem;
  EXPECT_EQ(seal.flags, kSealVerify | kSealSkipUnchanged | kSealBound);
  table_binding b;
  ASSERT_EQ(table_binding_read(view, &b, problem), 0) << problem;
  EXPECT_EQ(std::string(b.compatible, b.compatible_length), "acme,board-2");
  // The range crosses boot into kernel: rootfs and data are not recorded.
  ASSERT_EQ(b.partitions, 2u);
  const unsigned char* at = b.first;
  table_binding_next(&at);
  const binding_partition kernel = table_binding_next(&at);
  EXPECT_EQ(std::string(kernel.name, kernel.name_length), "kernel");
  EXPECT_EQ(kernel.size, 0x8000u);
  EXPECT_EQ(kernel.erasesize, 0x1000u);
  // The record follows the data, inside the digest.
  EXPECT_EQ(le32_at(bytes, kBindingLocatorOffset + 8), 0x1800u);
}

TEST_F(TableBind, RefusesACopyTheUpdateDoesNotFitWithItsLine) {
  dir.write("k.bin", std::string(0x800, 'K'));
  const struct {
    const char* manifest;
    const char* listing;
    const char* error;
  } cases[] = {
      {"erase 0..0xfff\nwrite k.bin at 0x10000..0x14fff\n", kListing,
       "up.manifest:2: does not fit proc_mtd: index:20 no partition holds "
       "0x00014000."},
      {"erase 0..0xfff\n\nwrite k.bin at 0x4800..0x4fff\n", kListing,
       "up.manifest:3: does not fit proc_mtd: index:20 /dev/mtd1 erase "
       "section (0x00000800, 0x00001000) don't align."},
      {"write k.bin at 0x4000..0x4fff\n",
       "dev:    size   erasesize  name\n"
       "mtd0: 00004000 00001000 \"boot\"\n"
       "mtd1: 00008000 00000000 \"kernel\"\n",
       "up.manifest:1: does not fit proc_mtd: index:0 /dev/mtd1 has an erase "
       "size of 0."},
      {"write k.bin at 0x4000..0x4fff\n",
       "dev:    size   erasesize  name\n"
       "mtd0: 00004000 00001000 \"boot\"\n"
       "mtd1: 00008000\n",
       "proc_mtd: mtd1 lists no erase size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack_bound(c.manifest, c.listing), -1) << c.manifest;
    const std::string expected = c.error;
    EXPECT_EQ(error, expected.rfind("up.manifest", 0) == 0
                         ? dir.path() + "/" + expected
                         : expected);
  }
}

// A kernel that lists a partitioned chip whole before its partitions
// gives two flash addresses to each block: an update that reaches both
// is refused. Recognised only where the whole listing is such groups.
TEST_F(TableBind, RefusesAnUpdateReachingAWholeDeviceAndItsPartitions) {
  dir.write("k.bin", std::string(0x800, 'K'));
  const std::string whole =
      "dev:    size   erasesize  name\n"
      "mtd0: 00008000 00001000 \"spi0.0\"\n"
      "mtd1: 00004000 00001000 \"boot\"\n"
      "mtd2: 00004000 00001000 \"kernel\"\n";
  const struct {
    const char* manifest;
    std::string listing;
    const char* error;  // "": packed
  } cases[] = {
      {"erase 0..0xfff\nwrite k.bin at 0x8000..0x8fff\n", whole,
       "up.manifest:2: does not fit proc_mtd: index:0 and index:20 reach "
       "/dev/mtd0 and its partitions."},
      // One entry across the end of the whole device into its partitions.
      {"erase 0x7000..0x8fff\n", whole,
       "up.manifest:1: does not fit proc_mtd: index:0 and index:0 reach "
       "/dev/mtd0 and its partitions."},
      // Two chips, each listed whole and then by partition.
      {"erase 0x4000..0x4fff\nerase 0x10000..0x10fff\n",
       "dev:    size   erasesize  name\n"
       "mtd0: 00002000 00001000 \"nor\"\n"
       "mtd1: 00001000 00001000 \"a\"\n"
       "mtd2: 00001000 00001000 \"b\"\n"
       "mtd3: 00008000 00001000 \"nand\"\n"
       "mtd4: 00004000 00001000 \"c\"\n"
       "mtd5: 00004000 00001000 \"d\"\n",
       "up.manifest:2: does not fit proc_mtd: index:0 and index:20 reach "
       "/dev/mtd3 and its partitions."},
      // Only the partitions, or only the whole device: one view, packed.
      {"write k.bin at 0x8000..0x8fff\nerase 0xc000..0xcfff\n", whole, ""},
      {"erase 0..0xfff\nwrite k.bin at 0x4000..0x4fff\n", whole, ""},
      // A boot loader the size of the two environments after it, in a
      // longer listing: chance, not a chip.
      {"erase 0..0xfff\nwrite k.bin at 0x8000..0x8fff\n",
       "dev:    size   erasesize  name\n"
       "mtd0: 00008000 00001000 \"u-boot\"\n"
       "mtd1: 00004000 00001000 \"env\"\n"
       "mtd2: 00004000 00001000 \"env2\"\n"
       "mtd3: 00010000 00001000 \"kernel\"\n",
       ""},
  };
  for (const auto& c : cases) {
    const std::string expected = c.error;
    EXPECT_EQ(pack_bound(c.manifest, c.listing), expected.empty() ? 0 : -1)
        << c.manifest << c.listing;
    if (!expected.empty()) {
      EXPECT_EQ(error, dir.path() + "/" + expected);
    }
  }
}

// fwpack records no such string, but a table made by another tool may
// carry one: the preview shows it as the updater would, and says so.
TEST_F(TableBind, PreviewShowsACompatibleOutsideTheRuleEscaped) {
  manifest m;
  ASSERT_EQ(
      manifest_read(dir.write("up.manifest", "erase 0..0xfff\n"), &m, &error),
      0);
  m.compatible = "acme\x1b[2J";
  ASSERT_EQ(table_pack(m, 0, &bytes, &error, true), 0) << error;
  EXPECT_EQ(seal_status_of({bytes.data(), bytes.size()}).binding,
            "bound to compatible \"acme\\x1b[2J\" (checked on the device "
            "against /proc/device-tree/compatible)\n"
            "warning: compatible string \"acme\\x1b[2J\" holds byte 0x1b: "
            "only printable ASCII other than '\"' and '\\' is allowed\n");
}

TEST_F(TableBind, APlainTableCannotBeBound) {
  manifest m;
  ASSERT_EQ(manifest_read(dir.write("up.manifest",
                                    "erase 0..0xfff\n"
                                    "option compatible acme,board-2\n"),
                          &m, &error),
            0);
  EXPECT_EQ(table_pack(m, 0, &bytes, &error, false), -1);
  EXPECT_EQ(error, dir.path() +
                       "/up.manifest:2: 'option compatible' binds a sealed "
                       "table: it cannot go with --plain");
}

// The slots in mtd0 and mtd1, the environment's partition after them.
constexpr char kAbListing[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00008000 00001000 \"slot-a\"\n"
    "mtd1: 00008000 00001000 \"slot-b\"\n"
    "mtd2: 00004000 00001000 \"env\"\n"
    "mtd3: 00004000 00001000 \"data\"\n";

std::string ab_manifest(const std::string& environment,
                        const std::string& slots =
                            "slot a 0 +32K\n"
                            "slot b 0x8000 +32K\n") {
  return slots + "environment " + environment + "\nwrite k.bin at slot 0 +4K\n";
}

// The environment, then the slots' ranges interleaved: kernel-a,
// kernel-b, rootfs-a, rootfs-b.
constexpr char kSplitListing[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00004000 00001000 \"env\"\n"
    "mtd1: 00004000 00001000 \"kernel-a\"\n"
    "mtd2: 00004000 00001000 \"kernel-b\"\n"
    "mtd3: 00008000 00001000 \"rootfs-a\"\n"
    "mtd4: 00008000 00001000 \"rootfs-b\"\n"
    "mtd5: 00004000 00001000 \"data\"\n";

// Each range of a slot of several ranges is held to the listing as a slot
// of one range is: placed by its partition's name, bound through the last
// partition any range reaches, and a range in flash addresses checked
// against the partitions it lies over.
TEST_F(TableBind, NamedSlotRangesAreEachHeldToTheListing) {
  dir.write("k.bin", std::string(0x1800, 'K'));
  dir.write("r.bin", std::string(0x2800, 'R'));
  const std::string writes =
      "environment env 0 +4K env 0x1000 +4K\n"
      "write k.bin at slot kernel\nwrite r.bin at slot rootfs 0 +16K\n";
  ASSERT_EQ(
      pack_named("slot a kernel at kernel-a\nslot b kernel at kernel-b\n"
                 "slot a rootfs at rootfs-a\nslot b rootfs at rootfs-b\n" +
                     writes,
                 kSplitListing),
      0)
      << error;
  const image_table_view view{bytes.data(), bytes.size()};
  char problem[kTableProblemChars];
  table_binding b;
  ASSERT_EQ(table_binding_read(view, &b, problem), 0) << problem;
  EXPECT_EQ(b.partitions, 5u);
  EXPECT_EQ(le32_at(bytes, 4 + 20 * 3 + 12), 0x14000u);  // rootfs-b

  EXPECT_EQ(pack_named("slot a kernel at kernel-a\nslot b kernel at kernel-b\n"
                       "slot a rootfs at 0xc000..0x10000\n"
                       "slot b rootfs at 0x14000 +0x4001\n" +
                           writes,
                       kSplitListing),
            -1);
  EXPECT_EQ(error, dir.file("up.manifest") +
                       ":3: range 0x0000c000..0x00010000 ends on the first "
                       "byte of an erase block of rootfs-a: END is the "
                       "range's last byte, inclusive: write "
                       "0x0000c000..0x0000ffff or 0x0000c000 +0x4000");
}

// The environment's copies are written too: the binding reaches the
// partitions they lie in, past the slots' (so a device whose partitions
// there differ is refused), and never short of the slots'.
TEST_F(TableBind, AbTableBindsTheEnvironmentsPartitions) {
  dir.write("k.bin", std::string(0x800, 'K'));
  const struct {
    const char* environment;
    const char* slots;
    std::string listing;
    uint32_t partitions;
  } cases[] = {
      {"0x10000 +4K 0x11000 +4K", "", kAbListing, 3},
      {"0x10000 +4K 0x14000 +4K", "", kAbListing, 4},  // copy 2 in "data"
      {"0 +4K 0x1000 +4K", "slot a 0x4000 +32K\nslot b 0xc000 +32K\n",
       "dev:    size   erasesize  name\n"
       "mtd0: 00004000 00001000 \"env\"\n"
       "mtd1: 00008000 00001000 \"slot-a\"\n"
       "mtd2: 00008000 00001000 \"slot-b\"\n"
       "mtd3: 00004000 00001000 \"data\"\n",
       3},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(pack_bound(*c.slots ? ab_manifest(c.environment, c.slots)
                                  : ab_manifest(c.environment),
                         c.listing),
              0)
        << error;
    const image_table_view view{bytes.data(), bytes.size()};
    char problem[kTableProblemChars];
    table_binding b;
    ASSERT_EQ(table_binding_read(view, &b, problem), 0) << problem;
    EXPECT_EQ(b.partitions, c.partitions) << c.environment;
    EXPECT_EQ(binding_check_environment(b, view, problem), 0) << problem;
  }
}

// With a listing, each copy must be whole erase blocks of its partition:
// the updater erases a copy's blocks to write it. Two copies in one block
// get a message that says so.
TEST_F(TableBind, AbEnvironmentCopiesAreWholeEraseBlocks) {
  dir.write("k.bin", std::string(0x800, 'K'));
  const std::string big_blocks =
      "dev:    size   erasesize  name\n"
      "mtd0: 00008000 00001000 \"slot-a\"\n"
      "mtd1: 00008000 00001000 \"slot-b\"\n"
      "mtd2: 00020000 00010000 \"env\"\n";
  const struct {
    const char* environment;
    std::string listing;
    const char* error;  // after "up.manifest:3: "; "": packed
  } cases[] = {
      {"0x10000 +2K 0x11000 +2K", kAbListing,
       "environment copy 1 at 0x00010000 +0x00000800: not whole erase blocks "
       "of mtd2 (erase size 0x00001000); give each copy whole erase blocks"},
      {"0x10000 +4K 0x11800 +4K", kAbListing,
       "environment copy 2 at 0x00011800 +0x00001000: not whole erase blocks "
       "of mtd2 (erase size 0x00001000); give each copy whole erase blocks"},
      {"0x10000 +2K 0x10800 +2K", kAbListing,
       "environment copy 1 at 0x00010000 +0x00000800: not whole erase blocks "
       "of mtd2 (erase size 0x00001000), and copy 2 lies in the same erase "
       "block: writing either copy would erase the other; give each copy "
       "whole erase blocks"},
      // 8 KiB copies in a 64 KiB sector, and in two sectors.
      {"0x12000 +8K 0x10000 +8K", big_blocks,
       "environment copy 1 at 0x00012000 +0x00002000: not whole erase blocks "
       "of mtd2 (erase size 0x00010000), and copy 2 lies in the same erase "
       "block: writing either copy would erase the other; give each copy "
       "whole erase blocks"},
      {"0x10000 +8K 0x20000 +8K", big_blocks,
       "environment copy 1 at 0x00010000 +0x00002000: not whole erase blocks "
       "of mtd2 (erase size 0x00010000); give each copy whole erase blocks"},
      {"0x10000 +64K 0x20000 +64K", big_blocks, ""},
  };
  for (const auto& c : cases) {
    const std::string expected = c.error;
    EXPECT_EQ(pack_bound(ab_manifest(c.environment), c.listing),
              expected.empty() ? 0 : -1)
        << c.environment;
    if (!expected.empty()) {
      EXPECT_EQ(error, dir.path() + "/up.manifest:3: " + expected);
    }
  }
  // Without a listing no erase size is known: packed as before.
  EXPECT_EQ(pack(ab_manifest("0x10000 +2K 0x10800 +2K"), 0, true), 0) << error;
}

// The preview refuses an A/B table as the updater does before any device:
// the copies past the bound partitions (a binding through the slots
// only, as packers before this one recorded it), a slot record that does
// not fit, a copy that is not whole erase blocks (packed without a
// listing, nothing knew the erase size).
TEST_F(TableBind, PreviewRefusesTheEnvironmentAsTheUpdaterDoes) {
  dir.write("k.bin", std::string(0x800, 'K'));
  const std::string short_env =
      "dev:    size   erasesize  name\n"
      "mtd0: 00008000 00001000 \"slot-a\"\n"
      "mtd1: 00008000 00001000 \"slot-b\"\n"
      "mtd2: 00000800 00000800 \"env\"\n"
      "mtd3: 00004000 00001000 \"data\"\n";
  const struct {
    const char* environment;
    bool bind_slots_only;
    std::string listing;
    int status;
    const char* problem;  // "": the plan stands
  } cases[] = {
      {"0x10000 +4K 0x11000 +4K", false, kAbListing, 0, ""},
      {"0x10000 +2K 0x10800 +2K", false, kAbListing, -3,
       "Image table refused: environment copy 1 /dev/mtd2 erase section "
       "(0x00000000, 0x00000800) don't align."},
      {"0x10000 +4K 0x11800 +4K", false, kAbListing, -3,
       "Image table refused: environment copy 2 /dev/mtd2 erase section "
       "(0x00001800, 0x00002800) don't align."},
      {"0x10000 +4K 0x11000 +4K", false, short_env, -1,
       "Image table refused: the slot record does not fit this device."},
      {"0x10000 +4K 0x11000 +4K", true, kAbListing, -1,
       "Image table refused: environment copy 1 at 0x00010000 is not inside "
       "the bound partitions mtd0..mtd1."},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(pack(ab_manifest(c.environment), 0, true), 0) << error;
    ASSERT_EQ(
        flash_layout_read(dir.write("proc_mtd", c.listing), &layout, &error),
        0);
    if (c.bind_slots_only) {
      manifest slots_only;
      slots_only.name = "up.manifest";
      for (int k = 1; k <= 2; ++k)
        slots_only.entries.push_back({k, false, "", "", 0, 0, 0});
      ASSERT_EQ(table_bind(slots_only, &layout, "proc_mtd", &bytes, &error), 0)
          << error;
      table_seal_write(
          bytes.data(), bytes.size(),
          kSealVerify | kSealSkipUnchanged | kSealBound | kSealSlots);
    }
    const image_table_view view{bytes.data(), bytes.size()};
    update_plan plan;
    plan_build(view, layout, &plan);
    ASSERT_TRUE(plan.table_ok) << plan.table_problem;
    plan_apply_seal(view, layout, seal_status_of(view), {false, false, {}},
                    &plan);
    EXPECT_EQ(plan.table_ok ? "" : plan.table_problem, c.problem)
        << c.environment;
    EXPECT_EQ(plan.status, c.status) << c.environment;
  }
}

}  // namespace
