// The redundant environment: its CRC, the choice of the current copy for
// every pair of flags, and copies built from copies.
#include "uboot_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_bytes.h"

namespace {

std::vector<unsigned char> make_copy(uint32_t size,
                                     const std::string& data,
                                     uint8_t flag,
                                     unsigned char pad = 0) {
  return env_copy_bytes(size, data, flag, pad);
}

// The variables of a copy, "name=value" each, in order.
std::vector<std::string> variables(const std::vector<unsigned char>& copy) {
  std::vector<std::string> out;
  for (size_t at = kEnvHeaderBytes; at < copy.size() && copy[at];) {
    const std::string v(reinterpret_cast<const char*>(copy.data() + at));
    out.push_back(v);
    at += v.size() + 1;
  }
  return out;
}

// libubootenv's reading of two good copies with counter flags: the larger
// wins, 0 beats 255, equal flags give the first copy.
int libubootenv_incremental(uint8_t f0, uint8_t f1) {
  int current = f1 > f0 ? 1 : 0;
  if (f0 == 0xff && f1 == 0)
    current = 1;
  else if (f1 == 0xff && f0 == 0)
    current = 0;
  return current;
}

TEST(EnvCrc, KnownValues) {
  const unsigned char check[] = "123456789";
  EXPECT_EQ(env_crc32(check, 9), 0xcbf43926u);
  EXPECT_EQ(env_crc32(check, 0), 0u);
  // An erased copy's data: its CRC is not the erased CRC field 0xffffffff,
  // so erased flash is never a valid copy.
  const std::vector<unsigned char> erased(0x10000 - kEnvHeaderBytes, 0xff);
  EXPECT_NE(env_crc32(erased.data(), erased.size()), 0xffffffffu);
}

TEST(EnvCopy, ValidOnlyWithItsCrc) {
  std::vector<unsigned char> copy = make_copy(64, "a=1", 1);
  EXPECT_TRUE(env_copy_valid(copy.data(), 64));
  for (size_t at : {size_t{0}, size_t{3}, size_t{5}, size_t{63}}) {
    std::vector<unsigned char> bad = copy;
    bad[at] ^= 0x01;
    EXPECT_FALSE(env_copy_valid(bad.data(), 64)) << at;
  }
  // The flag is outside the CRC: any flag keeps the copy valid.
  copy[kEnvFlagOffset] = 0x77;
  EXPECT_TRUE(env_copy_valid(copy.data(), 64));
  const std::vector<unsigned char> erased(64, 0xff);
  EXPECT_FALSE(env_copy_valid(erased.data(), 64));
}

TEST(EnvCurrent, DamagedCopies) {
  EXPECT_EQ(env_current(true, 0, false, 9), 0);
  EXPECT_EQ(env_current(false, 9, true, 0), 1);
  EXPECT_EQ(env_current(false, 1, false, 1), -1);
}

TEST(EnvCurrent, BootloaderStates) {
  // U-Boot and libubootenv on NOR: the copy written holds 1, the other 0;
  // a cut between leaves both at 1, and the first copy wins.
  EXPECT_EQ(env_current(true, 1, true, 0), 0);
  EXPECT_EQ(env_current(true, 0, true, 1), 1);
  EXPECT_EQ(env_current(true, 1, true, 1), 0);
  // Counter flags: the larger wins, but 0 comes after 255.
  EXPECT_EQ(env_current(true, 7, true, 8), 1);
  EXPECT_EQ(env_current(true, 255, true, 0), 1);
  EXPECT_EQ(env_current(true, 0, true, 255), 0);
  EXPECT_EQ(env_current(true, 254, true, 255), 1);
}

// For every pair of flags the two good copies may hold: writing the copy
// that is not current with env_next_flag of the current one makes it the
// current copy, for U-Boot's rule and for libubootenv's counter rule.
TEST(EnvCurrent, NextFlagSwitchesForEveryPair) {
  for (int f0 = 0; f0 < 256; ++f0) {
    for (int f1 = 0; f1 < 256; ++f1) {
      const auto a = static_cast<uint8_t>(f0);
      const auto b = static_cast<uint8_t>(f1);
      const int current = env_current(true, a, true, b);
      const uint8_t next = env_next_flag(current == 0 ? a : b);
      const uint8_t n0 = current == 0 ? a : next;
      const uint8_t n1 = current == 0 ? next : b;
      ASSERT_EQ(env_current(true, n0, true, n1), 1 - current)
          << f0 << " " << f1;
      ASSERT_EQ(libubootenv_incremental(n0, n1), 1 - current)
          << f0 << " " << f1;
    }
  }
  // The other copy damaged (the only one the write replaces): whatever
  // the new flag, the written copy is current once it is whole.
  for (int f = 0; f < 256; ++f) {
    const uint8_t next = env_next_flag(static_cast<uint8_t>(f));
    EXPECT_EQ(env_current(true, static_cast<uint8_t>(f), true, next), 1) << f;
  }
}

TEST(EnvBuild, SetsTheVariablesAndKeepsTheOthers) {
  // libubootenv's padding: whatever its buffer held.
  const std::string data{"baudrate=115200\0fwslot=a\0bootcount=2\0ver=7\0", 43};
  const std::vector<unsigned char> from = make_copy(128, data, 1, 0xee);
  const char* const set[] = {"fwslot=b", "upgrade_available=1", "bootcount=0"};
  std::vector<unsigned char> out(128, 0x5a);
  ASSERT_EQ(env_build(from.data(), 128, set, 3, 2, out.data()), 0);
  EXPECT_TRUE(env_copy_valid(out.data(), 128));
  EXPECT_EQ(out[kEnvFlagOffset], 2);
  EXPECT_EQ(variables(out), (std::vector<std::string>{
                                "fwslot=b", "upgrade_available=1",
                                "bootcount=0", "baudrate=115200", "ver=7"}));
  // Padded with 0x00 to the end, as U-Boot pads.
  const size_t used = kEnvHeaderBytes + 9 + 20 + 12 + 16 + 6;
  EXPECT_EQ(out[used], 0);
  for (size_t i = used; i < out.size(); ++i)
    ASSERT_EQ(out[i], 0) << i;
  // Built again from what it built: the same data, so a rerun finds
  // nothing to write.
  std::vector<unsigned char> again(128);
  ASSERT_EQ(env_build(out.data(), 128, set, 3, 3, again.data()), 0);
  EXPECT_TRUE(std::equal(out.begin() + kEnvHeaderBytes, out.end(),
                         again.begin() + kEnvHeaderBytes));
  // A name that only starts like a setting's is another variable.
  const std::string similar{"fwslots=2\0bootcount_max=9\0", 26};
  const std::vector<unsigned char> other = make_copy(128, similar, 1);
  ASSERT_EQ(env_build(other.data(), 128, set, 3, 2, out.data()), 0);
  EXPECT_EQ(variables(out),
            (std::vector<std::string>{"fwslot=b", "upgrade_available=1",
                                      "bootcount=0", "fwslots=2",
                                      "bootcount_max=9"}));
}

TEST(EnvBuild, ExactFitAndNoRoom) {
  const char* const set[] = {"fwslot=b"};
  // "fwslot=b\0" + "k=v\0" + the empty string: 9 + 4 + 1 bytes of data;
  // the old fwslot needs no room, it is replaced.
  const std::string data{"fwslot=a\0k=v\0", 13};
  const uint32_t fits = kEnvHeaderBytes + 14;
  std::vector<unsigned char> from = make_copy(fits, data, 0);
  std::vector<unsigned char> out(fits);
  ASSERT_EQ(env_build(from.data(), fits, set, 1, 1, out.data()), 0);
  EXPECT_EQ(variables(out), (std::vector<std::string>{"fwslot=b", "k=v"}));
  EXPECT_EQ(out.back(), 0);
  from = make_copy(fits - 1, {"k=v\0", 4}, 0);
  EXPECT_EQ(env_build(from.data(), fits - 1, set, 1, 1, out.data()), -1);
  // Data with no empty string before the copy's end, or a variable that
  // runs to it: nothing is read past the copy.
  std::vector<unsigned char> full(32, 'x');
  out.assign(32, 0);
  EXPECT_EQ(env_build(full.data(), 32, set, 1, 1, out.data()), -1);
  full[20] = 0;
  EXPECT_EQ(env_build(full.data(), 32, set, 1, 1, out.data()), -1);
}

// A variable's value is its last entry's, as the bootloader keeps it;
// a name is matched whole.
TEST(EnvValue, TheLastEntryOfTheName) {
  const std::vector<unsigned char> copy =
      make_copy(64, std::string("fwslot=a\0fwslotx=c\0fwslot=b\0k=\0", 31), 1);
  uint32_t at = 0;
  ASSERT_EQ(env_entries_check(copy.data(), 64, &at), kEnvEntriesOk);
  EXPECT_STREQ(env_value(copy.data(), 64, "fwslot"), "b");
  EXPECT_STREQ(env_value(copy.data(), 64, "k"), "");
  EXPECT_EQ(env_value(copy.data(), 64, "fw"), nullptr);
  EXPECT_EQ(env_value(copy.data(), 64, "bootcount"), nullptr);
}

// The switch on parallel NOR: the other copy written as active, then the
// current copy's flag programmed to obsolete. From every pair the updater
// accepts (the current copy's flag active, obsolete or erased), the
// bootloader takes the old copy or the new one at each step, and the new
// one at the end.
TEST(EnvCurrent, ActiveObsoleteSwitchIsPlacedAtEveryStep) {
  for (int f0 = 0; f0 < 256; ++f0) {
    for (int f1 = 0; f1 < 256; ++f1) {
      const auto a = static_cast<uint8_t>(f0);
      const auto b = static_cast<uint8_t>(f1);
      const int current = env_current_active_obsolete(true, a, true, b);
      EXPECT_EQ(current < 0 ? -1 : current, parallel_nor_choice(a, b))
          << f0 << " " << f1;
      const uint8_t flag = current == 1 ? b : a;
      if (current < 0 || (flag != 0 && flag != 1 && flag != 0xff))
        continue;
      uint8_t flags[2] = {a, b};
      flags[1 - current] = kEnvFlagActive;
      const int written = parallel_nor_choice(flags[0], flags[1]);
      EXPECT_TRUE(written == current || written == 1 - current)
          << f0 << " " << f1;
      flags[current] &= kEnvFlagObsolete;
      EXPECT_EQ(parallel_nor_choice(flags[0], flags[1]), 1 - current)
          << f0 << " " << f1;
    }
  }
  // One copy damaged: the other, whatever its flag.
  EXPECT_EQ(env_current_active_obsolete(false, 1, true, 7), 1);
  EXPECT_EQ(env_current_active_obsolete(true, 7, false, 1), 0);
  EXPECT_EQ(env_current_active_obsolete(false, 1, false, 0), -1);
}

}  // namespace
