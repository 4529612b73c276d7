// The slot record of an A/B table and the running slot on the kernel
// command line.
#include "boot_slot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "uboot_env.h"

namespace {

// A table area of `entries` entries with a slot record; no payload.
std::vector<unsigned char> slot_table(uint32_t entries, slot_record r) {
  std::vector<unsigned char> t(kPayloadOffset, 0);
  const uint32_t size = entries * static_cast<uint32_t>(kEntryBytes);
  std::memcpy(t.data(), &size, 4);
  std::memcpy(t.data() + kSlotRecordOffset, &r, sizeof r);
  return t;
}

slot_record good_record() {
  slot_record r{};
  std::memcpy(r.magic, kSlotMagic, sizeof r.magic);
  r.slot_entries[0] = 0x3;
  r.slot_entries[1] = 0xc;
  r.env_copy[0] = 0xe0000;
  r.env_copy[1] = 0xf0000;
  r.env_size = 0x10000;
  return r;
}

int read_record(uint32_t entries, const slot_record& r) {
  const std::vector<unsigned char> t = slot_table(entries, r);
  slot_record out;
  return slot_record_read({t.data(), t.size()}, nullptr, &out);
}

TEST(SlotRecord, AcceptsAWholeRecord) {
  EXPECT_EQ(read_record(4, good_record()), 0);
  // The smallest copy: an empty environment.
  slot_record smallest = good_record();
  smallest.env_size = kEnvMinBytes;
  EXPECT_EQ(read_record(4, smallest), 0);
  // The largest: 20 entries, the copies back to back.
  slot_record r = good_record();
  r.slot_entries[0] = 0x3ff;
  r.slot_entries[1] = 0xffc00;
  r.env_size = kEnvMaxBytes;
  r.env_copy[1] = r.env_copy[0] + kEnvMaxBytes;
  EXPECT_EQ(read_record(20, r), 0);
  r.slot_entries[1] = 0x1ffc00;
  EXPECT_EQ(read_record(21, r), -1) << "entries reach into the record";
}

TEST(SlotRecord, RefusesWhatDoesNotHoldTogether) {
  struct change {
    const char* what;
    void (*apply)(slot_record*);
  };
  const change changes[] = {
      {"magic", [](slot_record* r) { r->magic[7] = 'x'; }},
      {"slot a empty", [](slot_record* r) { r->slot_entries[0] = 0; }},
      {"slot b empty", [](slot_record* r) { r->slot_entries[1] = 0; }},
      {"in both", [](slot_record* r) { r->slot_entries[1] = 0xe; }},
      {"in neither", [](slot_record* r) { r->slot_entries[1] = 0x4; }},
      {"past the entries", [](slot_record* r) { r->slot_entries[1] = 0x1c; }},
      {"copy too small",
       [](slot_record* r) { r->env_size = kEnvMinBytes - 1; }},
      {"copy too large",
       [](slot_record* r) {
         r->env_size = kEnvMaxBytes + 1;
         r->env_copy[1] = r->env_copy[0] + 0x40000;
       }},
  };
  for (const change& c : changes) {
    slot_record r = good_record();
    c.apply(&r);
    EXPECT_EQ(read_record(4, r), -1) << c.what;
  }
}

TEST(SlotPartition, TheCopyMustLieInsideOne) {
  char d0[] = "/dev/mtd0", d1[] = "/dev/mtd1";
  pelk_mtd_info second{0x100000, 0x200000, d1, nullptr, 0, false, 0, nullptr};
  pelk_mtd_info first{0, 0x100000, d0, &second, 0, false, 0, nullptr};
  // The record's copies at 0xe0000 and 0xf0000, 64 KiB each.
  const std::vector<unsigned char> t = slot_table(4, good_record());
  slot_record out;
  EXPECT_EQ(slot_record_read({t.data(), t.size()}, &first, &out), 0);
  pelk_mtd_info shorter{0, 0xf8000, d0, nullptr, 0, false, 0, nullptr};
  EXPECT_EQ(slot_record_read({t.data(), t.size()}, &shorter, &out), -1);
  EXPECT_EQ(slot_partition_of(&first, 0xf0000, 0x10000), &first);
  EXPECT_EQ(slot_partition_of(&first, 0x100000, 0x10000), &second);
  EXPECT_EQ(slot_partition_of(&first, 0xf8000, 0x10000), nullptr);
  EXPECT_EQ(slot_partition_of(&first, 0x1f8000, 0x10000), nullptr);
  EXPECT_EQ(slot_partition_of(&first, 0x200000, 1), nullptr);
  EXPECT_EQ(slot_partition_of(&first, 0xfffffff0u, 0x20), nullptr);
}

TEST(RunningSlot, FromTheCommandLine) {
  const struct {
    std::string cmdline;
    int slot;
  } cases[] = {
      {"console=ttyS4 fwslot=a root=/dev/ram0\n", 0},
      {"fwslot=b", 1},
      {"console=ttyS4 fwslot=b\n", 1},
      // Two words: the same slot, or which one booted cannot be told.
      {"fwslot=b console=ttyS4 fwslot=b\n", 1},
      {"fwslot=a fwslot=b\n", kSlotsDisagree},
      {"fwslot=b fwslot=a fwslot=b\n", kSlotsDisagree},
      {"fwslot=b fwslot=c\n", -1},
      {"fwslot=c fwslot=a\n", -1},
      {"console=ttyS4 root=/dev/ram0\n", -1},
      {"fwslot=\n", -1},
      {"fwslot=ab\n", -1},
      {"fwslot=A\n", -1},
      {"myfwslot=a\n", -1},
      {"", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        running_slot(c.cmdline.data(), static_cast<long>(c.cmdline.size())),
        c.slot)
        << c.cmdline;
  EXPECT_EQ(running_slot("fwslot=a", -1), -1) << "unreadable";
  // A value cut off by the reader's bound is not read past it.
  EXPECT_EQ(running_slot("fwslot=ab", 7), -1);
  // A NUL is not a slot name.
  EXPECT_EQ(running_slot("fwslot=\0", 8), -1);
}

}  // namespace
