/*
 * Exercises the manifest parser through its text interface: the tests feed it short manifests and
 * compare the entries, ranges and options it yields, or the exact error with its line number. Most
 * are tables of cases run in a loop, with the failing text streamed into the message. The A/B
 * tests see the result after the slot lines are expanded, since manifest_parse returns entries at
 * flash addresses for both slots. Because whole messages are compared, rewording one in the parser
 * or in the slot checks means changing it here too.
 */
#include "manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "boot_slot.h"
#include "flash_layout.h"
#include "numbers.h"
#include "table_binding.h"
#include "uboot_env.h"

namespace {

// The answer to an unknown option or a bad on/off value. The compatible and release options have
// usage messages of their own, so their cases do not expect this text.
const char kOptionUsage[] =
    "expected 'option verify on|off', 'option skip-unchanged on|off', "
    "'option compatible STRING', 'option release N', 'option downgrade "
    "on|off' or 'option retry on|off'";

// The suffix multiplies after the base is applied, so 0x10k is 16 * 1024 = 0x4000. The value 4096M
// is exactly 2^32, the first that no longer fits. A malformed text counts as malformed even when
// its digits would overflow first, as in 99999999999x.
TEST(Numbers, DecimalHexAndSuffixes) {
  struct {
    const char* text;
    int status;
    uint32_t value;
  } const cases[] = {
      {"4096", kNumberOk, 4096},
      {"0x1000", kNumberOk, 0x1000},
      {"0XfFfF", kNumberOk, 0xffff},
      {"64K", kNumberOk, 0x10000},
      {"0x10k", kNumberOk, 0x4000},
      {"4M", kNumberOk, 0x400000},
      {"0xffffffff", kNumberOk, 0xffffffff},
      {"0x100000000", kNumberTooLarge, 0},
      {"4294967296", kNumberTooLarge, 0},
      {"4096M", kNumberTooLarge, 0},
      {"0x", kNumberMalformed, 0},
      {"", kNumberMalformed, 0},
      {"12ab", kNumberMalformed, 0},
      {"-1", kNumberMalformed, 0},
      {"K", kNumberMalformed, 0},
      {"0x1g", kNumberMalformed, 0},
      {"99999999999x", kNumberMalformed, 0},
  };
  for (const auto& c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(parse_u32(c.text, &value), c.status) << c.text;
    // A refused text promises no value, so the zeros in those rows are only fillers.
    if (c.status == kNumberOk) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// One manifest mixes what the grammar allows: comments, a blank line, leading blanks, a tab
// between words, decimal and hex numbers, both range forms, and reservations given or left out.
TEST(Manifest, ParsesEveryForm) {
  const char* text =
      "# boot loader first\n"
      "write boot.bin at 0x1000..0x1fff\n"
      "\n"
      "   write  sub/kernel.img\tat 0x80000 +256K   # the kernel\n"
      "erase 0x100000 +0x40000 reservations 0\n"
      "write /abs/fs.img at 1048576..0x1fffff reservations 0xdeadbeef\n";
  manifest m;
  std::string error;
  ASSERT_EQ(manifest_parse("m.txt", text, "dir", &m, &error), 0) << error;
  ASSERT_EQ(m.entries.size(), 4u);

  const manifest_entry& boot = m.entries[0];
  EXPECT_EQ(boot.line, 2);
  EXPECT_FALSE(boot.erase_only);
  EXPECT_EQ(boot.file, "boot.bin");
  // A relative file is joined to the base folder given to the parser, while file keeps the word as
  // written.
  EXPECT_EQ(boot.path, "dir/boot.bin");
  EXPECT_EQ(boot.start, 0x1000u);
  EXPECT_EQ(boot.end, 0x1fffu);
  // No reservations on the line, so the default applies.
  EXPECT_EQ(boot.reservations, kDefaultReservations);

  const manifest_entry& kernel = m.entries[1];
  EXPECT_EQ(kernel.line, 4);
  EXPECT_EQ(kernel.path, "dir/sub/kernel.img");
  EXPECT_EQ(kernel.start, 0x80000u);
  // A length becomes an inclusive end: 0x80000 + 0x40000 - 1 = 0xbffff.
  EXPECT_EQ(kernel.end, 0xbffffu);

  const manifest_entry& erase = m.entries[2];
  EXPECT_TRUE(erase.erase_only);
  // An erase line has no data, and its file stays empty.
  EXPECT_TRUE(erase.file.empty());
  EXPECT_EQ(erase.start, 0x100000u);
  EXPECT_EQ(erase.end, 0x13ffffu);
  // An explicit 0 is kept and is not taken for a missing value.
  EXPECT_EQ(erase.reservations, 0u);

  const manifest_entry& fs = m.entries[3];
  // An absolute path is left alone, without the base folder in front.
  EXPECT_EQ(fs.path, "/abs/fs.img");
  // The start was written in decimal: 1048576 is 0x100000, and the two bases may be mixed within
  // one range.
  EXPECT_EQ(fs.start, 0x100000u);
  EXPECT_EQ(fs.reservations, 0xdeadbeefu);
}

// The last byte a range may hold is 0xfffffffe, because the end 0xffffffff is kept as
// kWholeSlotRange. The length form reaches the same byte: 0xfffff000 + 0xfff - 1.
TEST(Manifest, RangesAtTheEdgesOfTheAddressSpace) {
  manifest m;
  std::string error;
  ASSERT_EQ(
      manifest_parse("m", "erase 0..0xfffffffe\nerase 0xfffff000 +0xfff\n", "",
                     &m, &error),
      0)
      << error;
  EXPECT_EQ(m.entries[0].end, 0xfffffffeu);
  EXPECT_EQ(m.entries[1].end, 0xfffffffeu);
  // A range of one byte starts and ends at the same address. The manifest from before is reused,
  // so entry 0 also shows that a new parse replaces the old entries.
  ASSERT_EQ(manifest_parse("m", "erase 5..5\n", "", &m, &error), 0);
  EXPECT_EQ(m.entries[0].end, 5u);
}

// Each row is one bad line and the message it must give. The rows for 4294967295 as an end and for
// 0xfffff000 +0x1000 are the counterparts of the edge test: both have 0xffffffff as their last
// byte. In the compatible rows the offending bytes come back escaped, and the byte named is the
// first bad one, 0x7f before 0x01.
TEST(Manifest, EveryMistakeNamesItsLine) {
  struct {
    const char* line;
    const char* message;
  } const cases[] = {
      {"writ boot.bin at 0..1",
       "unknown statement 'writ': expected 'write', 'erase', 'slot' or "
       "'environment'"},
      {"write", "write: missing file name"},
      {"write boot.bin 0x0..0xfff",
       "write boot.bin: expected 'at' and the range"},
      {"write boot.bin at",
       "missing range: expected START..END or START +LENGTH"},
      {"erase 0x1000", "missing range: expected START..END or START +LENGTH"},
      {"erase 0x1000 0x2000",
       "missing range: expected START..END or START +LENGTH"},
      {"erase 0x1000..", "'' is not a number"},
      {"erase 0x10z0..0x1fff", "'0x10z0' is not a number"},
      {"erase 0..0x100000000", "'0x100000000' does not fit in 32 bits"},
      {"erase 0x2000..0x1fff",
       "range 0x00002000..0x00001fff ends before it starts"},
      {"erase 0x1000 +0", "range 0x00001000 +0 is empty"},
      {"erase 0x1000 +zz", "'zz' is not a number"},
      {"write a.bin at 0x60000 +4MiB",
       "'4MiB' is not a number: sizes take K or M (64K, 4M), nothing after "
       "them"},
      {"erase 0x10000..1G",
       "'1G' is not a number: sizes take K or M (64K, 4M), nothing after "
       "them"},
      {"erase kernel",
       "'kernel' names a partition: give --proc-mtd FILE, a copy of the "
       "device's /proc/mtd, to place it"},
      {"erase 0..0xffffffff",
       "range 0x00000000..0xffffffff wraps: a range must end below 0xffffffff"},
      {"erase 0xfffff000 +0x1000",
       "range 0xfffff000 +0x1000 wraps: a range must end below 0xffffffff"},
      {"erase 0..0xfff reservations", "reservations: missing value"},
      {"erase 0..0xfff reservations x", "'x' is not a number"},
      {"erase 0..0xfff extra", "unexpected 'extra' after the entry"},
      {"write a.bin at 0..0xfff reservations 1 2",
       "unexpected '2' after the entry"},
      {"option verify", kOptionUsage},
      {"option verify maybe", kOptionUsage},
      {"option compress off", kOptionUsage},
      {"option skip-unchanged off now", kOptionUsage},
      {"option compatible", "expected 'option compatible STRING'"},
      {"option compatible a b", "expected 'option compatible STRING'"},
      {"option compatible acme,board # twice\noption compatible acme,other",
       "option compatible is set again: line 3 set it already"},
      // A compatible string is printable ASCII without the double quote
      // and the backslash: the updater shows it, and a package's metadata
      // carries it, as it is.
      {"option compatible acme\x1b[2J",
       "compatible string \"acme\\x1b[2J\" holds byte 0x1b: only printable "
       "ASCII other than '\"' and '\\' is allowed"},
      {"option compatible \"acme\"",
       "compatible string \"\\x22acme\\x22\" holds byte 0x22: only printable "
       "ASCII other than '\"' and '\\' is allowed"},
      {"option compatible acme\\x41",
       "compatible string \"acme\\x5cx41\" holds byte 0x5c: only printable "
       "ASCII other than '\"' and '\\' is allowed"},
      {"option compatible acme\x7f\x01",
       "compatible string \"acme\\x7f\\x01\" holds byte 0x7f: only printable "
       "ASCII other than '\"' and '\\' is allowed"},
      {"option compatible k\xc3\xa9",
       "compatible string \"k\\xc3\\xa9\" holds byte 0xc3: only printable "
       "ASCII other than '\"' and '\\' is allowed"},
  };
  for (const auto& c : cases) {
    // The bad line comes third, after a comment and a good entry.
    const std::string text =
        std::string("# update\nerase 0..0xfff\n") + c.line + "\nerase 0..1\n";
    // A fresh manifest and error for each row, so that no message can be left over from the row
    // before.
    manifest m;
    std::string error;
    EXPECT_EQ(manifest_parse("up.manifest", text, "", &m, &error), -1)
        << c.line;
    const bool twice = std::string(c.line).find('\n') != std::string::npos;
    EXPECT_EQ(
        error,
        std::string(twice ? "up.manifest:4: " : "up.manifest:3: ") + c.message)
        << c.line;
  }
}

// Ranges that name a partition of a /proc/mtd copy, in every line that
// takes a range outside a slot, and the mistakes made with them.
TEST(Manifest, RangesNamePartitionsOfTheListing) {
  // A listing gives sizes but no addresses, so a partition starts where the sizes before it end:
  // u-boot at 0, env at 0x40000, env-redund at 0x50000, kernel-a at 0x60000, kernel-b at 0x360000.
  // The empty partition and the second env are there for the refusals below.
  std::string listing =
      "dev:    size   erasesize  name\n"
      "mtd0: 00040000 00010000 \"u-boot\"\n"
      "mtd1: 00010000 00010000 \"env\"\n"
      "mtd2: 00010000 00010000 \"env-redund\"\n"
      "mtd3: 00300000 00010000 \"kernel-a\"\n"
      "mtd4: 00300000 00010000 \"kernel-b\"\n"
      "mtd5: 00000000 00010000 \"empty\"\n"
      "mtd6: 00010000 00010000 \"env\"\n";
  // fmemopen takes a writable buffer, which is why the listing is not const. It reads from the
  // string's own storage, so the string must outlive the stream.
  FILE* f = fmemopen(listing.data(), listing.size(), "r");
  ASSERT_NE(f, nullptr);
  flash_layout layout;
  std::string error;
  // The duplicate name and the empty partition do not fail the listing itself; they are refused
  // when a manifest line names them.
  ASSERT_EQ(flash_layout_parse(f, &layout, &error), 0) << error;
  std::fclose(f);

  manifest m;
  // Shows a partition taken whole, one with a range inside it, and an environment line whose first
  // copy is such a range and whose second is a whole partition.
  ASSERT_EQ(manifest_parse("m",
                           "slot a kernel-a\nslot b kernel-b 0 +3M\n"
                           "environment u-boot 0x30000 +64K env-redund\n"
                           "write fit.itb at slot 0x1000 +1M\n",
                           "", &m, &error, &layout),
            0)
      << error;
  // The whole of kernel-a: 0x60000 + 0x300000 - 1 = 0x35ffff.
  EXPECT_EQ(m.slots[0].start, 0x60000u);
  EXPECT_EQ(m.slots[0].end, 0x35ffffu);
  EXPECT_EQ(m.slots[0].partition, "kernel-a");
  EXPECT_EQ(m.slots[1].start, 0x360000u);
  // The offset 0x30000 inside u-boot, which itself starts at 0.
  EXPECT_EQ(m.environment[0].start, 0x30000u);
  EXPECT_EQ(m.environment[0].end, 0x3ffffu);
  EXPECT_EQ(m.environment[1].start, 0x50000u);
  ASSERT_EQ(m.entries.size(), 2u);
  // Slot b's entry: the offset 0x1000 from kernel-b's start at 0x360000, and 1 MiB on, less one,
  // 0x460fff.
  EXPECT_EQ(m.entries[1].start, 0x361000u);
  EXPECT_EQ(m.entries[1].end, 0x460fffu);

  const struct {
    const char* line;
    // The offsets in a message about a partition are those from its start: 0x2ff000 + 8K - 1 =
    // 0x300fff, past the 0x300000 bytes of kernel-a.
    const char* message;
  } refused[] = {
      {"erase kernel",
       "'kernel' is no partition in the /proc/mtd copy, "
       "which lists u-boot, env, env-redund, kernel-a, "
       "kernel-b, empty, env"},
      {"erase env",
       "'env' names two partitions in the /proc/mtd copy: "
       "give the range in flash addresses"},
      {"erase empty", "'empty' is an empty partition"},
      {"erase kernel-a 0x2ff000 +8K",
       "0x002ff000..0x00300fff reaches past partition kernel-a, of "
       "0x00300000 bytes: the range after its name is from its start"},
      {"erase kernel-a 0x1000 +8K extra", "unexpected 'extra' after the entry"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(manifest_parse("m", c.line, "", &m, &error, &layout), -1)
        << c.line;
    EXPECT_EQ(error, std::string("m:1: ") + c.message) << c.line;
  }

  // After 'slot' in an entry a word names the slots' range, never a
  // partition; in a slot line, the word before 'at' names the range and
  // the one after it the partition. The same words, both ways.
  const std::string named =
      "slot a kernel-a at kernel-a\nslot b kernel-a at kernel-b 0 +3M\n"
      "environment u-boot 0x30000 +64K env-redund\n"
      "write fit.itb at slot kernel-a 0x1000 +1M\n";
  ASSERT_EQ(manifest_parse("m", named, "", &m, &error, &layout), 0) << error;
  ASSERT_EQ(m.slot_ranges.size(), 1u);
  // The range's name and its partition are separate fields. Slot b's range is also named kernel-a
  // yet lies in kernel-b, as its start of 0x360000 shows.
  EXPECT_EQ(m.slot_ranges[0].in[0].partition, "kernel-a");
  EXPECT_EQ(m.slot_ranges[0].in[1].start, 0x360000u);
  ASSERT_EQ(m.entries.size(), 2u);
  // kernel-a's start at 0x60000 plus the offset 0x1000.
  EXPECT_EQ(m.entries[0].start, 0x61000u);
  EXPECT_EQ(m.entries[1].start, 0x361000u);
  EXPECT_EQ(m.entries[1].end, 0x460fffu);
  // With unnamed slots the same word in an entry is refused, although the listing does have a
  // partition of that name.
  EXPECT_EQ(manifest_parse("m",
                           "slot a kernel-a\nslot b kernel-b 0 +3M\n"
                           "environment u-boot 0x30000 +64K env-redund\n"
                           "erase slot kernel-a\n",
                           "", &m, &error, &layout),
            -1);
  EXPECT_EQ(error,
            "m:4: 'kernel-a' is no range of the slots, which are one range "
            "each: a range in a slot is an offset from the slot's start, "
            "e.g. 'slot 0 +4M'");
}

// Each slot line is an entry in slot a, then, after all of them, one in
// slot b sharing its data; addresses from each slot's start.
TEST(Manifest, SlotLinesBecomeAnEntryInEachSlot) {
  // The slot lines come after the entries that use them, and the environment before both, so the
  // offsets can be turned into addresses only once the whole text is read.
  const char* text =
      "environment 0xe0000 +64K 0xf0000..0xfffff\n"
      "write fit.itb at slot 0 +1M\n"
      "slot a 0x100000 +2M\n"
      "erase slot 0x100000..0x1fffff reservations 9\n"
      "slot b 0x300000..0x4fffff\n";
  manifest m;
  std::string error;
  ASSERT_EQ(manifest_parse("m", text, "", &m, &error), 0) << error;
  ASSERT_EQ(m.entries.size(), 4u);
  const struct {
    uint32_t start, end;
    // The twin is an index into the entries: 0 and 1 for slot b's pair, -1 for slot a's. Both
    // entries of a pair keep the line they came from. The erase at offset 0x100000 lands at
    // 0x200000 in slot a and 0x400000 in slot b.
    int slot, twin, line;
  } expected[] = {{0x100000, 0x1fffff, 0, -1, 2},
                  {0x200000, 0x2fffff, 0, -1, 4},
                  {0x300000, 0x3fffff, 1, 0, 2},
                  {0x400000, 0x4fffff, 1, 1, 4}};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(m.entries[k].start, expected[k].start) << k;
    EXPECT_EQ(m.entries[k].end, expected[k].end) << k;
    EXPECT_EQ(m.entries[k].slot, expected[k].slot) << k;
    EXPECT_EQ(m.entries[k].twin, expected[k].twin) << k;
    EXPECT_EQ(m.entries[k].line, expected[k].line) << k;
  }
  // The copy in slot b carries over the rest of its line too: the erase mark, the reservations and
  // the file name.
  EXPECT_TRUE(m.entries[3].erase_only);
  EXPECT_EQ(m.entries[3].reservations, 9u);
  EXPECT_EQ(m.entries[2].file, "fit.itb");
  EXPECT_EQ(m.environment[0].start, 0xe0000u);
  EXPECT_EQ(m.environment[1].end, 0xfffffu);
  // Both copies of the environment are given by one line and record the same number.
  EXPECT_EQ(m.environment[1].line, 1);
  // Without a flags word the bootloader is taken to use its counter.
  EXPECT_FALSE(m.env_active_obsolete);
  // The bootloader's reading of the flags, when it is not the counter.
  for (const auto& [flags, active_obsolete] :
       {std::pair{" flags counter", false},
        std::pair{" flags active-obsolete", true}}) {
    // The flags follow the second copy on the environment line. The other lines are the least that
    // makes a complete A/B update, so the parse can succeed.
    const std::string named =
        std::string("environment 0xe0000 +64K 0xf0000 +64K") + flags +
        "\nslot a 0x100000 +2M\n" + "slot b 0x300000 +2M\nerase slot 0 +4K\n";
    ASSERT_EQ(manifest_parse("m", named, "", &m, &error), 0) << error;
    EXPECT_EQ(m.env_active_obsolete, active_obsolete) << flags;
  }
}

// A slot of several ranges: kernel-a and rootfs-a apart, slot b's
// ranges between them. Each line is an entry in slot a's range of its
// name, then, after all of them, one in slot b's; offsets from the
// range's start, the whole range when none is given.
TEST(Manifest, NamedSlotRangesPlaceEachEntryInItsRange) {
  // The rootfs is written before the kernel although its range is named second, so the expected
  // order shows that entries follow their own lines and not the order of the ranges. The first
  // entry gives no offsets and must fill its range.
  const char* text =
      "slot a kernel at 0x00100000 +4M\n"
      "slot b kernel at 0x00500000 +4M\n"
      "slot a rootfs at 0x00900000 +16M\n"
      "slot b rootfs at 0x01900000..0x028fffff\n"
      "environment 0x000e0000 +64K 0x000f0000 +64K\n"
      "write rootfs.sqfs at slot rootfs\n"
      "write zImage at slot kernel 0 +4M\n"
      "erase slot rootfs 0xff0000 +64K reservations 9\n";
  manifest m;
  std::string error;
  ASSERT_EQ(manifest_parse("m", text, "", &m, &error), 0) << error;
  ASSERT_EQ(m.slot_ranges.size(), 2u);
  EXPECT_EQ(m.slot_ranges[1].name, "rootfs");
  // The fourth line gave slot b's rootfs; each slot keeps its own line for a range.
  EXPECT_EQ(m.slot_ranges[1].in[1].line, 4);
  // The first range of each slot, as a slot of one range gives it.
  EXPECT_EQ(m.slots[0].start, 0x100000u);
  EXPECT_EQ(m.slots[1].start, 0x500000u);
  const struct {
    uint32_t start, end;
    // Entry k of slot a has its copy at k + 3, since three lines are expanded. The whole rootfs is
    // 0x900000 + 16 MiB - 1 = 0x18fffff in slot a, and the erase at offset 0xff0000 is the last 64
    // KiB of it. The range field is an index in the order of naming: 0 for the kernel, 1 for the
    // rootfs.
    int slot, twin, range, line;
  } expected[] = {
      {0x900000, 0x18fffff, 0, -1, 1, 6},  {0x100000, 0x4fffff, 0, -1, 0, 7},
      {0x18f0000, 0x18fffff, 0, -1, 1, 8}, {0x1900000, 0x28fffff, 1, 0, 1, 6},
      {0x500000, 0x8fffff, 1, 1, 0, 7},    {0x28f0000, 0x28fffff, 1, 2, 1, 8}};
  ASSERT_EQ(m.entries.size(), std::size(expected));
  for (size_t k = 0; k < std::size(expected); ++k) {
    EXPECT_EQ(m.entries[k].start, expected[k].start) << k;
    EXPECT_EQ(m.entries[k].end, expected[k].end) << k;
    EXPECT_EQ(m.entries[k].slot, expected[k].slot) << k;
    EXPECT_EQ(m.entries[k].twin, expected[k].twin) << k;
    EXPECT_EQ(m.entries[k].slot_range, expected[k].range) << k;
    EXPECT_EQ(m.entries[k].line, expected[k].line) << k;
  }
  EXPECT_EQ(m.entries[5].reservations, 9u);
  EXPECT_TRUE(m.entries[5].erase_only);
}

// The mistakes of named ranges, each at the line that makes it.
TEST(Manifest, NamedSlotRangeMistakesNameTheirLine) {
  // Each of these strings is one line, so the line number in a message is the place of the bad
  // string in the sum. The ranges adjoin without overlapping: the kernels at 0x100000 and
  // 0x200000, the root file systems at 0x300000 and 0x500000, up to 0x6fffff.
  const std::string ka = "slot a kernel at 0x100000 +1M\n";
  const std::string kb = "slot b kernel at 0x200000 +1M\n";
  const std::string ra = "slot a rootfs at 0x300000 +2M\n";
  const std::string rb = "slot b rootfs at 0x500000 +2M\n";
  // The two copies touch, 0..0xfff and 0x1000..0x1fff, and must still count as apart.
  const std::string env = "environment 0 +4K 0x1000 +4K\n";
  // Writes into the kernel range alone. Added to the full set of ranges it leaves the rootfs
  // without an entry, which is a mistake of its own.
  const std::string write = "write f at slot kernel 0 +4K\n";
  const std::string both = ka + kb + ra + rb + env;
  const struct {
    std::string text;
    // Where a range hits several others, the first pair found is reported. Slot b's rootfs at
    // 0x180000 +2M ends at 0x37ffff and runs into three ranges, but slot a's kernel heads the
    // list. In the next row the later line belongs to slot a, and the message turns round to begin
    // with it.
    const char* message;
  } cases[] = {
      {ka + kb + ra + env + write,
       ":3: the range 'rootfs' is named in slot a only: name it in slot b "
       "too, of the same size"},
      {ka + kb + rb + env + write,
       ":3: the range 'rootfs' is named in slot b only: name it in slot a "
       "too, of the same size"},
      {ka + kb + ra + "slot b rootfs at 0x500000 +1M\n" + env + write,
       ":4: slot b's range 'rootfs' is not the size of slot a's (0x00200000 "
       "bytes)"},
      {ka + kb + ra + "slot b rootfs at 0x180000 +2M\n" + env + write,
       ":4: slot b's range 'rootfs' overlaps slot a's range 'kernel'"},
      {ka + kb + "slot a rootfs at 0x280000 +2M\n" + rb + env + write,
       ":3: slot a's range 'rootfs' overlaps slot b's range 'kernel'"},
      {ka + kb + ra + rb + "environment 0 +4K 0x500000 +4K\n" + write,
       ":5: the environment's copies overlap each other or a slot"},
      {both + "write f at slot boot 0 +4K\n",
       ":6: 'boot' is no range of the slots, which name kernel, rootfs"},
      {both + write,
       ":3: the range 'rootfs' has no entry: the slots' ranges are written "
       "or erased by the update ('write FILE at slot rootfs'), or left out"},
      {both + "write f at slot 0 +4K\n",
       ":6: the slots name their ranges: say which one it is written into, "
       "e.g. 'slot kernel 0 +4K'"},
      {both + "erase slot kernel 0xff000 +8K\n",
       ":6: 0x000ff000..0x00100fff reaches past the slots' range 'kernel', "
       "of 0x00100000 bytes"},
      {ka + kb + "slot a kernel at 0x300000 +1M\n",
       ":3: slot a names the range 'kernel' again: line 1 named it already"},
      {"slot a 0x100000 +1M\n" + kb + "slot a kernel at 0x300000 +1M\n",
       ":3: slot a is one range, given at line 1: a slot of several ranges "
       "names each of them, 'slot a NAME at RANGE'"},
      {ka + "slot a 0x300000 +1M\n",
       ":2: the slot is named again: line 1 named it already; a slot of "
       "several ranges names each of them, 'slot a NAME at RANGE'"},
      {"slot a 0x100000 +1M\n" + kb + env + write,
       ":2: a slot is one range ('slot a RANGE') or named ranges ('slot a "
       "NAME at RANGE'), alike in both slots"},
      {"slot a 0x100000 at 0x300000 +1M\n",
       ":1: '0x100000' is no name for a slot's range: a name does not start "
       "with a digit or '+' and holds no '..'"},
      {"slot a kernel at\n",
       ":1: missing range: expected START..END or START +LENGTH"},
      {"slot a kernel at 0x100000 +1M 4\n",
       ":1: unexpected '4' after the range"},
      {both + "write f at slot kernel rootfs\n",
       ":6: 'rootfs': a range in a slot is an offset from the slot's start, "
       "e.g. 'slot 0 +4M'"},
  };
  // The texts differ in length, so the rows give the line as part of the expected message.
  for (const auto& c : cases) {
    manifest m;
    std::string error;
    EXPECT_EQ(manifest_parse("up", c.text, "", &m, &error), -1) << c.text;
    EXPECT_EQ(error, std::string("up") + c.message) << c.text;
  }
}

TEST(Manifest, SlotMistakesNameTheirLine) {
  // Again one line each: the slots are 0x100000..0x1fffff and 0x200000..0x2fffff, and the
  // environment lies below them.
  const std::string a = "slot a 0x100000 +1M\n";
  const std::string b = "slot b 0x200000 +1M\n";
  const std::string env = "environment 0 +4K 0x1000 +4K\n";
  const std::string write = "write f at slot 0 +4K\n";
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"slot c 0 +4K\n", ":1: expected 'slot a RANGE' or 'slot b RANGE'"},
      {a + a,
       ":2: the slot is named again: line 1 named it already; a slot of "
       "several ranges names each of them, 'slot a NAME at RANGE'"},
      {env + env,
       ":2: the environment is named again: line 1 named it already"},
      {"environment 0 +4K\n",
       ":1: missing range: expected START..END or START +LENGTH"},
      {a + "slot b 0x200000 +1M x\n", ":2: unexpected 'x' after the range"},
      {"environment 0 +4K 0x1000 +4K flags boolean\n",
       ":1: expected 'flags counter' (U-Boot's SPI flash, NAND, MMC and UBI "
       "environments) or 'flags active-obsolete' (its parallel-NOR "
       "environment) after the copies"},
      {"environment 0 +4K 0x1000 +4K flags\n",
       ":1: expected 'flags counter' (U-Boot's SPI flash, NAND, MMC and UBI "
       "environments) or 'flags active-obsolete' (its parallel-NOR "
       "environment) after the copies"},
      {"slot a 0 +4K flags counter\n",
       ":1: unexpected 'flags' after the range"},
      {a + env + write,
       ":1: an A/B update needs 'slot a', 'slot b', 'environment' and an "
       "entry written 'at slot' or erased as 'erase slot'"},
      {write,
       ":1: an A/B update needs 'slot a', 'slot b', 'environment' "
       "and an entry written 'at slot' or erased as 'erase slot'"},
      {a + b + env,
       ":1: an A/B update needs 'slot a', 'slot b', "
       "'environment' and an entry written 'at slot' or erased "
       "as 'erase slot'"},
      {a + b + env + write + "erase 0x400000 +4K\n",
       ":5: an A/B update writes only into its slots: say 'slot'"},
      {a + b + env + "write f at slot 0xff000 +8K\n",
       ":4: 0x000ff000..0x00100fff reaches past the slot's 0x00100000 bytes"},
      {a + "slot b 0x200000 +2M\n" + env + write,
       ":2: slot b is not the size of slot a"},
      {a + "slot b 0x180000 +1M\n" + env + write, ":2: slot b overlaps slot a"},
      {a + b + "environment 0 +4K 0x1000 +8K\n" + write,
       ":3: the environment's copies must be of one size, 0x7 to 0x20000 "
       "bytes"},
      {a + b + "environment 0 +256K 0x40000 +256K\n" + write,
       ":3: an environment copy of 0x40000 bytes: a copy is at most 0x20000 "
       "bytes (128 KiB), what the updater reads into memory"},
      {a + b + "environment 0 +4K 0x800 +4K\n" + write,
       ":3: the environment's copies overlap each other or a slot"},
      {a + b + "environment 0 +4K 0x100000 +4K\n" + write,
       ":3: the environment's copies overlap each other or a slot"},
  };
  for (const auto& c : cases) {
    manifest m;
    std::string error;
    EXPECT_EQ(manifest_parse("up", c.text, "", &m, &error), -1) << c.text;
    EXPECT_EQ(error, std::string("up") + c.message) << c.text;
  }
  // Ten lines in the slots make the 20 entries an A/B table holds; eleven
  // are refused as the manifest is read, not later by the packer.
  std::string many = a + b + env;
  // The offsets are the first ten 4 KiB blocks of the slot, ten lines after the three that set up
  // the slots and the environment.
  for (int k = 0; k < 10; ++k)
    many += "erase slot " + std::to_string(k * 4096) + " +4K\n";
  manifest m;
  std::string error;
  ASSERT_EQ(manifest_parse("up", many, "", &m, &error), 0) << error;
  // The table is exactly full: 20 entries take up the size limit with nothing to spare.
  EXPECT_EQ(m.entries.size() * kEntryBytes, kMaxSlotTableSize);
  many += "erase slot 0x10000 +4K\n";
  EXPECT_EQ(manifest_parse("up", many, "", &m, &error), -1);
  EXPECT_EQ(error,
            "up:14: 11 entries in each slot: an A/B table holds at most 20");
}

// The copies' size bounds are the updater's (src/uboot_env.h): the
// smallest holds an empty environment, the largest what it reads into
// memory.
TEST(Manifest, EnvironmentCopySizesAtTheBounds) {
  const std::string slots =
      "slot a 0x100000 +1M\nslot b 0x200000 +1M\nwrite f at slot 0 +4K\n";
  const struct {
    // One byte to either side of each bound. The second copy starts at 0x40000, so even the
    // largest size, 0x20001 bytes, overlaps neither the first copy nor the slots, and the size is
    // the only thing that can be refused.
    uint32_t size;
    bool accepted;
  } cases[] = {{kEnvMinBytes - 1, false},
               {kEnvMinBytes, true},
               {kEnvMaxBytes, true},
               {kEnvMaxBytes + 1, false}};
  for (const auto& c : cases) {
    // The size is written in decimal, which a length accepts as well as hex.
    const std::string size = std::to_string(c.size);
    manifest m;
    std::string error;
    EXPECT_EQ(
        manifest_parse(
            "up", slots + "environment 0 +" + size + " 0x40000 +" + size + "\n",
            "", &m, &error),
        c.accepted ? 0 : -1)
        << c.size << ": " << error;
    if (!c.accepted) {
      // The two refusals have different messages: one byte too many names the size that was asked
      // for, one byte too few names the allowed bounds.
      EXPECT_EQ(error,
                c.size > kEnvMaxBytes
                    ? "up:4: an environment copy of 0x20001 bytes: a copy is "
                      "at most 0x20000 bytes (128 KiB), what the updater "
                      "reads into memory"
                    : "up:4: the environment's copies must be of one size, "
                      "0x7 to 0x20000 bytes");
    }
  }
}

// The limit is 127 bytes: a string of that length is taken and one byte more is refused. The
// longer texts have no newline at their end, so a last line without one is parsed as well.
TEST(Manifest, CompatibleIsOneWordOfBoundedLength) {
  manifest m;
  std::string error;
  ASSERT_EQ(manifest_parse("m", "option compatible aspeed,ast2600-evb\n", "",
                           &m, &error),
            0)
      << error;
  // The comma and the hyphen are ordinary characters of the word, which is stored as it was
  // written.
  EXPECT_EQ(m.compatible, "aspeed,ast2600-evb");
  EXPECT_EQ(m.compatible_line, 1);
  const std::string longest(kMaxCompatible, 'c');
  EXPECT_EQ(manifest_parse("m", "option compatible " + longest, "", &m, &error),
            0);
  EXPECT_EQ(
      manifest_parse("m", "option compatible " + longest + "c", "", &m, &error),
      -1);
  EXPECT_EQ(error, "m:1: compatible string of 128 bytes: at most 127");
}

TEST(Manifest, OptionsSetTheSealFlags) {
  const struct {
    const char* text;
    // Both flags are on unless a line turns them off, and one option does not disturb the other.
    // An option may stand before or after the entries and may be followed by a comment; setting a
    // flag to its default is allowed.
    bool verify, skip_unchanged;
  } cases[] = {
      {"erase 0..0xfff\n", true, true},
      {"option verify off\nerase 0..0xfff\n", false, true},
      {"erase 0..0xfff\noption skip-unchanged off # a comment\n", true, false},
      {"option skip-unchanged off\noption verify on\n", true, false},
  };
  for (const auto& c : cases) {
    manifest m;
    std::string error;
    ASSERT_EQ(manifest_parse("m", c.text, "", &m, &error), 0) << error;
    EXPECT_EQ(m.verify, c.verify) << c.text;
    EXPECT_EQ(m.skip_unchanged, c.skip_unchanged) << c.text;
  }
}

// An option given twice, the same or the other way, is refused at its
// second line: no line silently wins.
TEST(Manifest, RefusesAnOptionGivenTwice) {
  const struct {
    const char* text;
    // The message names both lines: the second as the place of the error, the first as the one
    // that already counted. An option in between does not hide the repeat.
    const char* error;
  } cases[] = {
      {"option verify off\nerase 0..0xfff\noption verify on\n",
       "m:3: option verify is set again: line 1 set it already"},
      {"option skip-unchanged off\noption verify off\n"
       "option skip-unchanged off\n",
       "m:3: option skip-unchanged is set again: line 1 set it already"},
  };
  for (const auto& c : cases) {
    manifest m;
    std::string error;
    EXPECT_EQ(manifest_parse("m", c.text, "", &m, &error), -1) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

// The release and the downgrade go with an A/B update only: the floor is
// kept in its environment.
TEST(Manifest, ReleaseAndDowngrade) {
  const std::string ab =
      "slot a 0x100000 +1M\nslot b 0x200000 +1M\n"
      "environment 0 +4K 0x1000 +4K\nerase slot 0 +4K\n";
  // The number is plain decimal: leading zeros do not make 0042 octal, and the largest release is
  // 2^32 - 1. A manifest without the option has release 0, which stands for none, so 0 cannot be
  // given as a release. The downgrade may come before the release, as the two are matched up
  // regardless of order.
  const struct {
    std::string text;
    uint32_t release;
    bool downgrade;
  } good[] = {
      {ab, 0, false},
      {ab + "option release 1\n", 1, false},
      {"option release 4294967295\n" + ab, 4294967295u, false},
      {ab + "option release 0042\noption downgrade on\n", 42, true},
      {"option downgrade off\n" + ab + "option release 7\n", 7, false},
  };
  for (const auto& c : good) {
    manifest m;
    std::string error;
    ASSERT_EQ(manifest_parse("m", c.text, "", &m, &error), 0) << error;
    EXPECT_EQ(m.release, c.release) << c.text;
    EXPECT_EQ(m.downgrade, c.downgrade) << c.text;
  }
  // A release takes neither hex nor the K and M suffixes that sizes take, so 0x10 and 3K get this
  // message, as do 0, a negative number, a missing value and a second word.
  const std::string usage =
      "expected 'option release N', N a decimal number from 1 to 4294967295";
  const struct {
    std::string text;
    // The last two rows are mistakes of combination: a release in a plain update, and a downgrade
    // without a release. Each is reported at the line of the option, not at the end of the text.
    std::string error;
  } bad[] = {
      {"option release 0\n" + ab, "m:1: " + usage},
      {"option release 4294967296\n" + ab, "m:1: " + usage},
      {"option release 99999999999999999999\n" + ab, "m:1: " + usage},
      {"option release 0x10\n" + ab, "m:1: " + usage},
      {"option release 3K\n" + ab, "m:1: " + usage},
      {"option release -1\n" + ab, "m:1: " + usage},
      {"option release\n" + ab, "m:1: " + usage},
      {"option release 3 4\n" + ab, "m:1: " + usage},
      {"option downgrade maybe\n" + ab, std::string("m:1: ") + kOptionUsage},
      {"option release 3\n" + ab + "option release 3\n",
       "m:6: option release is set again: line 1 set it already"},
      {"option downgrade on\noption release 3\noption downgrade on\n" + ab,
       "m:3: option downgrade is set again: line 1 set it already"},
      {"erase 0..0xfff\noption release 3\n",
       "m:2: option release needs an A/B update: only its environment keeps "
       "the confirmed release that a release is held against"},
      {ab + "option downgrade on\n",
       "m:5: option downgrade needs 'option release N': without a release "
       "nothing is held against the confirmed one"},
  };
  for (const auto& c : bad) {
    manifest m;
    std::string error;
    EXPECT_EQ(manifest_parse("m", c.text, "", &m, &error), -1) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

// The retry goes with an A/B update only: it is about a switched boot.
TEST(Manifest, Retry) {
  const std::string ab =
      "slot a 0x100000 +1M\nslot b 0x200000 +1M\n"
      "environment 0 +4K 0x1000 +4K\nerase slot 0 +4K\n";
  // Good and bad rows share one table, with the expected status in each. Without the option the
  // retry is off, and giving it as off is accepted too. A repeat is refused even when the second
  // value differs from the first.
  const struct {
    std::string text;
    int status;
    bool retry;
    std::string error;
  } cases[] = {
      {ab, 0, false, ""},
      {ab + "option retry on\n", 0, true, ""},
      {"option retry off\n" + ab, 0, false, ""},
      {"option retry\n" + ab, -1, false, std::string("m:1: ") + kOptionUsage},
      {"option retry on\n" + ab + "option retry off\n", -1, false,
       "m:6: option retry is set again: line 1 set it already"},
      {"erase 0..0xfff\noption retry on\n", -1, false,
       "m:2: option retry needs an A/B update: only a switched boot can go "
       "back from the slot it was tried on"},
  };
  for (const auto& c : cases) {
    manifest m;
    std::string error;
    // Status and message go together: a successful parse must leave the error string empty, which
    // the rows with status 0 check through their empty text.
    ASSERT_EQ(manifest_parse("m", c.text, "", &m, &error), c.status) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    // What a refused parse leaves in the manifest is not part of the contract tested here.
    if (c.status == 0) {
      EXPECT_EQ(m.retry, c.retry) << c.text;
    }
  }
}

// A plain table holds 25 entries, five more than an A/B table, and the limit applies while the
// text is read.
TEST(Manifest, RefusesTheTwentySixthEntry) {
  std::string text;
  // Adjoining blocks of 0x1000 bytes, one to a line, from 0 up to 0x18fff.
  for (int k = 0; k < 25; ++k)
    text += "erase " + std::to_string(k * 0x1000) + " +0x1000\n";
  manifest m;
  std::string error;
  ASSERT_EQ(manifest_parse("m", text, "", &m, &error), 0) << error;
  EXPECT_EQ(m.entries.size(), 25u);
  text += "# one too many\nerase 0x100000 +0x1000\n";
  EXPECT_EQ(manifest_parse("m", text, "", &m, &error), -1);
  EXPECT_EQ(error, "m:27: entry 26: an image table holds at most 25 entries");
}

// A file that cannot be opened has no line to point at, so the message is the path followed by the
// system's own text for the error.
TEST(Manifest, ReadReportsAMissingManifest) {
  manifest m;
  std::string error;
  EXPECT_EQ(manifest_read("/nonexistent/dir/up.manifest", &m, &error), -1);
  EXPECT_EQ(error, "/nonexistent/dir/up.manifest: No such file or directory");
}

}  // namespace
