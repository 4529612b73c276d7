// A/B updates on the simulated flash: the updater writes the slot that is
// not running, then switches the boot with one write of the environment
// copy that is not current; run again from the new slot it confirms it;
// after that it touches nothing. A cut at any device operation leaves an
// environment that boots a whole slot, and a rerun completes the update.
// What it writes is read by libubootenv's fw_printenv, and it reads what
// fw_setenv writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "env_bytes.h"
#include "file_text.h"
#include "sim_runner.h"
#include "temp_dir.h"
#include "uboot_env.h"

namespace {

// mtd0 holds the environment's copies, mtd1 slot a, mtd2 slot b.
const std::vector<sim_layout_partition> kAb = {{0x4000, 0x1000},
                                               {0x8000, 0x1000},
                                               {0x8000, 0x1000}};
constexpr uint32_t kEnvAt[2] = {0x2000, 0x3000};
constexpr uint32_t kEnvSize = 0x1000;
constexpr uint32_t kSlotAt[2] = {0x4000, 0xc000};
constexpr uint32_t kSlotSize = 0x8000;
const char* const kSlotDevice[2] = {"/dev/mtd1", "/dev/mtd2"};

// The same flash with slots of two ranges, interleaved: mtd1 kernel-a,
// mtd2 kernel-b, mtd3 rootfs-a, mtd4 rootfs-b.
const std::vector<sim_layout_partition> kAbSplit = {{0x4000, 0x1000},
                                                    {0x4000, 0x1000},
                                                    {0x4000, 0x1000},
                                                    {0x4000, 0x1000},
                                                    {0x4000, 0x1000}};

// A layout of the A/B test updates: its updater, its partitions, and
// each slot's ranges (flash address, length) in the slot's order, with
// the devices that hold them.
struct ab_layout {
  const char* name;
  const char* updater;
  std::vector<sim_layout_partition> partitions;
  std::vector<std::pair<uint32_t, uint32_t>> ranges[2];
  std::vector<std::string> devices[2];
};

const ab_layout kLayouts[] = {
    {"slots of one range",
     "fwupdate_ab",
     kAb,
     {{{0x4000, 0x8000}}, {{0xc000, 0x8000}}},
     {{"/dev/mtd1"}, {"/dev/mtd2"}}},
    {"slots of two ranges",
     "fwupdate_ab_split",
     kAbSplit,
     {{{0x4000, 0x4000}, {0xc000, 0x4000}},
      {{0x8000, 0x4000}, {0x10000, 0x4000}}},
     {{"/dev/mtd1", "/dev/mtd3"}, {"/dev/mtd2", "/dev/mtd4"}}},
};

std::string ab_file(const std::string& name) {
  return std::string(E2E_AB_DIR) + "/" + name;
}

// A copy holding `vars` ("name=value" each) with `flag`, zero-padded.
std::vector<unsigned char> env_copy(const std::vector<std::string>& vars,
                                    uint8_t flag) {
  std::string data;
  for (const std::string& v : vars)
    data += v + '\0';
  return env_copy_bytes(kEnvSize, data, flag);
}

void put(std::vector<unsigned char>* flash,
         uint32_t at,
         const std::vector<unsigned char>& bytes) {
  std::copy(bytes.begin(), bytes.end(), flash->begin() + at);
}

std::vector<unsigned char> bytes_at(const std::vector<unsigned char>& flash,
                                    uint32_t at,
                                    uint32_t length) {
  return {flash.begin() + at, flash.begin() + at + length};
}

// Slot k's bytes in the layout: its ranges one after the other.
std::vector<unsigned char> slot_of(const std::vector<unsigned char>& flash,
                                   const ab_layout& layout,
                                   int k) {
  std::vector<unsigned char> slot;
  for (const auto& [at, length] : layout.ranges[k])
    slot.insert(slot.end(), flash.begin() + at, flash.begin() + at + length);
  return slot;
}

// The environment as U-Boot reads it from the flash: the current copy
// (-1: none) and its variables.
struct env_state {
  int current = -1;
  uint8_t flag = 0;
  std::map<std::string, std::string> vars;
};

env_state env_of(const std::vector<unsigned char>& flash,
                 bool parallel_nor = false) {
  env_state s;
  bool valid[2];
  for (int k = 0; k < 2; ++k)
    valid[k] = env_copy_valid(flash.data() + kEnvAt[k], kEnvSize);
  const uint8_t f0 = flash[kEnvAt[0] + kEnvFlagOffset];
  const uint8_t f1 = flash[kEnvAt[1] + kEnvFlagOffset];
  s.current = !parallel_nor || !valid[0] || !valid[1]
                  ? env_current(valid[0], f0, valid[1], f1)
                  : parallel_nor_choice(f0, f1);
  if (s.current < 0)
    return s;
  const unsigned char* copy = flash.data() + kEnvAt[s.current];
  s.flag = copy[kEnvFlagOffset];
  for (size_t at = kEnvHeaderBytes; at < kEnvSize && copy[at];) {
    const std::string v(reinterpret_cast<const char*>(copy + at));
    const size_t eq = v.find('=');
    s.vars[v.substr(0, eq)] = v.substr(eq + 1);
    at += v.size() + 1;
  }
  return s;
}

// What a slot holds after the update, from `old` (its bytes as slot_of
// gives them): each image, then 0xff to the end of its last erase block
// (the blocks its data needs are erased, the rest of its range is left).
std::vector<unsigned char> updated_slot(std::vector<unsigned char> slot) {
  for (const auto& [name, at] :
       {std::pair{"kernel.bin", 0u}, std::pair{"rootfs.bin", 0x4000u}}) {
    std::string image;
    EXPECT_TRUE(read_file_text(ab_file(name), &image));
    const size_t end = (image.size() + 0xfff) / 0x1000 * 0x1000;
    std::fill_n(slot.begin() + at, end, 0xff);
    std::copy(image.begin(), image.end(), slot.begin() + at);
  }
  return slot;
}

const std::vector<std::string> kDeviceVars = {
    "baudrate=115200", "bootcmd=run boot_slot", "bootlimit=3",
    "ethaddr=02:00:00:00:00:01", "fwslot=a"};

// Old images in both slots; the environment as U-Boot leaves it on NOR
// (its copy written with flag 1, the other's flag programmed to 0).
std::vector<unsigned char> device_flash() {
  std::vector<unsigned char> flash(0x14000, 0xff);
  for (uint32_t at = kSlotAt[0]; at < kSlotAt[1] + kSlotSize; ++at)
    flash[at] = static_cast<unsigned char>("old image "[at % 10]);
  put(&flash, kEnvAt[0], env_copy(kDeviceVars, 1));
  put(&flash, kEnvAt[1], env_copy({"fwslot=a", "stale=1"}, 0));
  return flash;
}

class AbUpdate : public ::testing::Test {
 protected:
  // The A/B updater with /proc/cmdline `cmdline` ("" : none).
  sim_setup setup(const std::string& cmdline,
                  const std::vector<sim_layout_partition>& layout = kAb,
                  const std::string& updater = "fwupdate_ab") {
    sim_setup setup;
    setup.updater = std::string(E2E_BIN_DIR) + "/" + updater;
    setup.dir = dir_.path();
    setup.layout = layout;
    setup.cmdline_present = !cmdline.empty();
    setup.cmdline = cmdline;
    return setup;
  }
  sim_run run(const sim_setup& setup,
              const std::vector<unsigned char>& flash,
              const std::string& faults = "") {
    sim_run r;
    std::string error;
    EXPECT_TRUE(sim_run_updater(setup, flash, faults, &r, &error)) << error;
    return r;
  }
  sim_run run(const std::vector<unsigned char>& flash,
              const std::string& cmdline,
              const std::string& faults = "",
              const std::vector<sim_layout_partition>& layout = kAb) {
    return run(setup(cmdline, layout), flash, faults);
  }
  // The updater of `layout` on its partitions.
  sim_run run(const ab_layout& layout,
              const std::vector<unsigned char>& flash,
              const std::string& cmdline,
              const std::string& faults = "") {
    return run(setup(cmdline, layout.partitions, layout.updater), flash,
               faults);
  }
  temp_dir dir_;
};

// The erases and writes of a run on one device.
std::vector<std::string> changes_on(const sim_run& r, const std::string& dev) {
  std::vector<std::string> out;
  for (const sim_op_line& op : r.ops)
    if ((op.kind == "erase" || op.kind == "write") && op.path == dev)
      out.push_back(op.kind + " " + op.text.substr(op.text.find(' ', 6) + 1));
  return out;
}

bool has_line(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// Install from slot a, rerun (nothing), reboot into b and confirm, rerun
// (nothing): the whole cycle with the device calls of each run, for slots
// of one range and of two. The running slot's devices are only opened
// for reading.
TEST_F(AbUpdate, InstallSwitchConfirmThenNothing) {
  for (const ab_layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    std::vector<std::string> all_devices = {"/dev/mtd0"};
    for (const std::vector<std::string>& devices : l.devices)
      all_devices.insert(all_devices.end(), devices.begin(), devices.end());
    const std::vector<unsigned char> before = device_flash();
    const sim_run install =
        run(l, before, "console=ttyS4 fwslot=a root=/dev/ram\n");
    ASSERT_EQ(install.exit_status, 0) << install.out;
    EXPECT_TRUE(has_line(install.out, "slot a running, slot b to be written"))
        << install.out;
    EXPECT_TRUE(has_line(
        install.out, "boot switched to slot b: environment copy 2 written"));
    // Only slot b's entries are announced: index:40 and index:60.
    EXPECT_EQ(install.out.find("index:0\n"), std::string::npos);
    EXPECT_NE(install.out.find("index:40\n"), std::string::npos);
    EXPECT_NE(install.out.find("index:60\n"), std::string::npos);
    EXPECT_EQ(slot_of(install.flash, l, 1),
              updated_slot(slot_of(before, l, 1)));
    EXPECT_EQ(slot_of(install.flash, l, 0), slot_of(before, l, 0));
    for (const std::string& dev : l.devices[0]) {
      EXPECT_TRUE(changes_on(install, dev).empty()) << dev;
      for (const sim_op_line& op : install.ops)
        if (op.kind == "open" && op.path == dev) {
          EXPECT_NE(op.text.find("flags=0x00000000 "), std::string::npos)
              << op.text;
        }
    }
    for (const std::string& dev : l.devices[1])
      EXPECT_FALSE(changes_on(install, dev).empty()) << dev;
    // One erase and one write of the copy that was not current, nothing
    // on the current copy.
    EXPECT_EQ(changes_on(install, "/dev/mtd0"),
              (std::vector<std::string>{
                  "erase start=0x00003000 len=0x00001000 -> 0",
                  "write pos=0x00003000 len=0x00001000 -> 4096"}));
    EXPECT_EQ(bytes_at(install.flash, kEnvAt[0], kEnvSize),
              bytes_at(before, kEnvAt[0], kEnvSize));
    env_state env = env_of(install.flash);
    EXPECT_EQ(env.current, 1);
    EXPECT_EQ(env.flag, 2);
    // The update's mark: the first 16 digits of its seal digest.
    const std::string mark = env.vars["fwtrial"];
    ASSERT_EQ(mark.size(), 16u);
    EXPECT_NE(install.out.find("image table seal checked, sha256:" + mark),
              std::string::npos)
        << install.out;
    EXPECT_EQ(env.vars, (std::map<std::string, std::string>{
                            {"baudrate", "115200"},
                            {"bootcmd", "run boot_slot"},
                            {"bootlimit", "3"},
                            {"ethaddr", "02:00:00:00:00:01"},
                            {"fwslot", "b"},
                            {"upgrade_available", "1"},
                            {"bootcount", "0"},
                            {"fwtrial", mark}}));

    // Run again before the reboot: the command line still says a.
    const sim_run again = run(l, install.flash, "fwslot=a");
    ASSERT_EQ(again.exit_status, 0) << again.out;
    EXPECT_TRUE(
        has_line(again.out, "boot switched to slot b: environment unchanged"))
        << again.out;
    EXPECT_EQ(again.flash, install.flash);
    for (const std::string& dev : all_devices)
      EXPECT_TRUE(changes_on(again, dev).empty()) << dev;

    // The bootloader counted one boot of b.
    std::vector<unsigned char> booted = install.flash;
    std::vector<std::string> vars = {
        "baudrate=115200", "bootcmd=run boot_slot", "bootlimit=3", "fwslot=b",
        "fwtrial=" + mark, "upgrade_available=1",   "bootcount=1"};
    put(&booted, kEnvAt[0], env_copy(vars, 1));
    booted[kEnvAt[1] + kEnvFlagOffset] = 0;  // programmed obsolete
    // The running slot holds the update only when its last range does:
    // one byte off there, and the slot on trial is not confirmed.
    std::vector<unsigned char> off = booted;
    off[l.ranges[1].back().first + 0x100] ^= 0x01;
    const sim_run refused = run(l, off, "fwslot=b");
    EXPECT_EQ(refused.exit_status, 255) << refused.out;
    EXPECT_TRUE(has_line(refused.out,
                         "slot b is on trial and does not hold this update: "
                         "confirm it, or go back to slot a; nothing written"))
        << refused.out;
    EXPECT_EQ(refused.flash, off);

    const sim_run confirm = run(l, booted, "console=ttyS4 fwslot=b\n");
    ASSERT_EQ(confirm.exit_status, 0) << confirm.out;
    EXPECT_TRUE(has_line(confirm.out, "slot b running holds this update"))
        << confirm.out;
    EXPECT_TRUE(
        has_line(confirm.out, "slot b confirmed: environment copy 2 written"));
    EXPECT_EQ(confirm.out.find("index:"), std::string::npos);
    for (const std::string& dev : all_devices) {
      if (dev != "/dev/mtd0") {
        EXPECT_TRUE(changes_on(confirm, dev).empty()) << dev;
      }
    }
    EXPECT_EQ(changes_on(confirm, "/dev/mtd0").size(), 2u);
    env = env_of(confirm.flash);
    EXPECT_EQ(env.current, 1);
    EXPECT_EQ(env.flag, 2);
    EXPECT_EQ(env.vars["fwslot"], "b");
    EXPECT_EQ(env.vars["upgrade_available"], "0");
    EXPECT_EQ(env.vars["bootcount"], "0");
    EXPECT_EQ(env.vars["bootlimit"], "3");
    EXPECT_EQ(env.vars.count("fwtrial"), 0u);

    const sim_run done = run(l, confirm.flash, "fwslot=b");
    ASSERT_EQ(done.exit_status, 0) << done.out;
    EXPECT_TRUE(has_line(done.out, "slot b confirmed: environment unchanged"))
        << done.out;
    EXPECT_EQ(done.flash, confirm.flash);
    for (const std::string& dev : all_devices)
      EXPECT_TRUE(changes_on(done, dev).empty()) << dev;
  }
}

// An update the boot went back from: U-Boot counted bootlimit boots of b
// and its altbootcmd set fwslot=a upgrade_available=0 bootcount=0, saving
// the variables sorted (copy 1 with flag 1, copy 2 made obsolete). The
// same update run on a is refused before anything is written, --check
// alike; packed with 'option retry on' it is armed again, and a different
// update is armed as ever, each with its own mark.
TEST_F(AbUpdate, AnUpdateTheBootWentBackFromIsNotArmedAgain) {
  const std::string refusal =
      "this update was not confirmed on slot b and the boot went back to slot "
      "a: say 'option retry on' in the manifest to arm it again; nothing "
      "written";
  const struct {
    std::string tried;  // installed from a, then gone back from
    std::string rerun;  // run on a after that
    std::vector<std::string> args;
    bool armed;
  } cases[] = {
      {"ab", "ab", {}, false},
      {"ab", "ab", {"--check"}, false},
      {"ab_retry", "ab_retry", {}, true},
      {"ab", "ab_release5", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tried + " then " + c.rerun + (c.args.empty() ? "" : " ") +
                 (c.args.empty() ? "" : c.args[0]));
    sim_setup s = setup("fwslot=a");
    s.updater = std::string(E2E_BIN_DIR) + "/fwupdate_" + c.tried;
    const sim_run install = run(s, device_flash());
    ASSERT_EQ(install.exit_status, 0) << install.out;
    const std::string mark = env_of(install.flash).vars["fwtrial"];
    ASSERT_EQ(mark.size(), 16u);
    std::vector<unsigned char> back = install.flash;
    put(&back, kEnvAt[0],
        env_copy({"baudrate=115200", "bootcmd=run boot_slot", "bootcount=0",
                  "bootlimit=3", "ethaddr=02:00:00:00:00:01", "fwslot=a",
                  "fwtrial=" + mark, "upgrade_available=0"},
                 1));
    back[kEnvAt[1] + kEnvFlagOffset] = 0;
    ASSERT_EQ(env_of(back).vars["fwslot"], "a");
    s.updater = std::string(E2E_BIN_DIR) + "/fwupdate_" + c.rerun;
    s.args = c.args;
    const sim_run r = run(s, back);
    if (!c.armed) {
      EXPECT_EQ(r.exit_status, 255) << r.out;
      EXPECT_TRUE(has_line(r.out, refusal + "\nfwupdate end!")) << r.out;
      EXPECT_EQ(r.out.find("to be written"), std::string::npos) << r.out;
      EXPECT_TRUE(sim_flash_changes(r).empty()) << r.log;
      EXPECT_TRUE(r.flash == back);
      continue;
    }
    ASSERT_EQ(r.exit_status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "slot a running, slot b to be written"))
        << r.out;
    EXPECT_TRUE(
        has_line(r.out, "boot switched to slot b: environment copy 2 written"))
        << r.out;
    const env_state env = env_of(r.flash);
    EXPECT_EQ(env.vars.at("fwslot"), "b");
    EXPECT_EQ(env.vars.at("upgrade_available"), "1");
    EXPECT_EQ(env.vars.at("fwtrial") == mark, c.tried == c.rerun);
  }
}

// The switch's settings, its mark included, are held to the copy's room
// before anything is written: one byte too many is refused before the
// slot is written, although a confirmation's settings would fit.
TEST_F(AbUpdate, TheMarkIsCountedInTheRoom) {
  // fwslot=b, upgrade_available=1, bootcount=0 and fwtrial= with 16
  // digits: 66 bytes with their NULs. The copy's data holds size - 5
  // bytes, the last kept for the empty string.
  for (const uint32_t n : {kEnvSize - 75, kEnvSize - 74}) {
    SCOPED_TRACE(n);
    std::vector<unsigned char> before = device_flash();
    put(&before, kEnvAt[0],
        env_copy({"fwslot=a", "x=" + std::string(n, 'y')}, 1));
    const sim_run r = run(before, "fwslot=a");
    if (n == kEnvSize - 75) {
      EXPECT_EQ(r.exit_status, 0) << r.out;
      EXPECT_EQ(env_of(r.flash).vars["x"].size(), n);
      EXPECT_EQ(env_of(r.flash).vars["fwslot"], "b");
      continue;
    }
    EXPECT_EQ(r.exit_status, 255) << r.out;
    EXPECT_TRUE(has_line(r.out, "environment: no room for the variables"))
        << r.out;
    EXPECT_TRUE(sim_flash_changes(r).empty()) << r.log;
  }
}

// The version floor: a table whose release is below the environment's
// fwrelease is refused before any device is changed, unless it allows the
// downgrade; a table without a release, or with an equal or newer one,
// is installed, and the switch leaves fwrelease as it was.
TEST_F(AbUpdate, OlderReleaseRefusedBeforeAnythingIsWritten) {
  const std::string older =
      " is older than the confirmed release 5: say 'option downgrade on' in "
      "the manifest to allow it; nothing written";
  const std::string not_a_number =
      "environment: fwrelease is not a release number; nothing written";
  const struct {
    const char* fwrelease;
    const char* updater;
    std::string refusal;  // "": installed
  } cases[] = {
      {"5", "ab_release3", "release 3" + older},
      {"4294967295", "ab_release5",
       "release 5 is older than the confirmed release 4294967295: say "
       "'option downgrade on' in the manifest to allow it; nothing written"},
      {"5x", "ab_release5", not_a_number},
      {"4294967296", "ab_release5", not_a_number},
      {"-1", "ab_release5", not_a_number},
      {"5", "ab_release5", ""},
      {"4", "ab_release5", ""},
      {"5", "ab_release3_downgrade", ""},
      {"5x", "ab_release3_downgrade", ""},
      {"9", "ab", ""},
      {"5x", "ab", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.updater) + " over fwrelease=" + c.fwrelease);
    std::vector<unsigned char> before = device_flash();
    std::vector<std::string> vars = kDeviceVars;
    vars.push_back(std::string("fwrelease=") + c.fwrelease);
    put(&before, kEnvAt[0], env_copy(vars, 1));
    sim_setup s = setup("fwslot=a");
    s.updater = std::string(E2E_BIN_DIR) + "/fwupdate_" + c.updater;
    const sim_run r = run(s, before);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.exit_status, 255) << r.out;
      EXPECT_TRUE(has_line(r.out, c.refusal)) << r.out;
      EXPECT_EQ(r.out.find("index:"), std::string::npos);
      EXPECT_EQ(r.flash, before);
      for (const char* dev : {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2"})
        EXPECT_TRUE(changes_on(r, dev).empty()) << dev;
      continue;
    }
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_TRUE(
        has_line(r.out, "boot switched to slot b: environment copy 2 written"))
        << r.out;
    const env_state env = env_of(r.flash);
    EXPECT_EQ(env.vars.at("fwslot"), "b");
    EXPECT_EQ(env.vars.at("fwrelease"), c.fwrelease);
  }
}

// The confirmation records the running release as fwrelease, in its one
// write; an older table is then refused also where the running slot holds
// its images, a downgrade confirmed lowers fwrelease, and a table without
// a release leaves it.
TEST_F(AbUpdate, ConfirmationRecordsTheRelease) {
  sim_setup s = setup("fwslot=a");
  const auto with = [&s](const char* updater, const char* cmdline) {
    s.updater = std::string(E2E_BIN_DIR) + "/fwupdate_" + updater;
    s.cmdline = cmdline;
    return s;
  };
  const sim_run install = run(with("ab_release5", "fwslot=a"), device_flash());
  ASSERT_EQ(install.exit_status, 0) << install.out;
  EXPECT_EQ(env_of(install.flash).vars.count("fwrelease"), 0u);

  const sim_run confirm = run(with("ab_release5", "fwslot=b"), install.flash);
  ASSERT_EQ(confirm.exit_status, 0) << confirm.out;
  EXPECT_TRUE(
      has_line(confirm.out, "slot b confirmed: environment copy 1 written"))
      << confirm.out;
  EXPECT_EQ(changes_on(confirm, "/dev/mtd0").size(), 2u);
  env_state env = env_of(confirm.flash);
  EXPECT_EQ(env.vars["fwslot"], "b");
  EXPECT_EQ(env.vars["upgrade_available"], "0");
  EXPECT_EQ(env.vars["fwrelease"], "5");

  const sim_run again = run(with("ab_release5", "fwslot=b"), confirm.flash);
  ASSERT_EQ(again.exit_status, 0) << again.out;
  EXPECT_TRUE(has_line(again.out, "slot b confirmed: environment unchanged"))
      << again.out;
  EXPECT_EQ(again.flash, confirm.flash);

  // Slot b holds release 3's images too (the same bytes): still refused.
  const sim_run older = run(with("ab_release3", "fwslot=b"), confirm.flash);
  EXPECT_EQ(older.exit_status, 255) << older.out;
  EXPECT_EQ(older.out.find("slot b running holds this update"),
            std::string::npos);
  EXPECT_EQ(older.flash, confirm.flash);

  const sim_run unreleased = run(with("ab", "fwslot=b"), confirm.flash);
  ASSERT_EQ(unreleased.exit_status, 0) << unreleased.out;
  EXPECT_TRUE(
      has_line(unreleased.out, "slot b confirmed: environment unchanged"))
      << unreleased.out;
  EXPECT_EQ(unreleased.flash, confirm.flash);

  const sim_run down =
      run(with("ab_release3_downgrade", "fwslot=b"), confirm.flash);
  ASSERT_EQ(down.exit_status, 0) << down.out;
  EXPECT_TRUE(
      has_line(down.out, "slot b confirmed: environment copy 2 written"))
      << down.out;
  env = env_of(down.flash);
  EXPECT_EQ(env.vars["fwrelease"], "3");
  EXPECT_EQ(env.vars["fwslot"], "b");
}

// Running from b, the update goes to a, every range of it; the running
// slot's devices are never erased or written.
TEST_F(AbUpdate, FromSlotBWritesSlotA) {
  for (const ab_layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    std::vector<unsigned char> flash = device_flash();
    put(&flash, kEnvAt[1], env_copy({"bootcmd=run boot_slot", "fwslot=b"}, 1));
    flash[kEnvAt[0] + kEnvFlagOffset] = 0;
    const sim_run r = run(l, flash, "fwslot=b\n");
    ASSERT_EQ(r.exit_status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "slot b running, slot a to be written"));
    for (const std::string& dev : l.devices[1])
      EXPECT_TRUE(changes_on(r, dev).empty()) << dev;
    EXPECT_EQ(slot_of(r.flash, l, 0), updated_slot(slot_of(flash, l, 0)));
    EXPECT_EQ(slot_of(r.flash, l, 1), slot_of(flash, l, 1));
    EXPECT_EQ(changes_on(r, "/dev/mtd0").front(),
              "erase start=0x00002000 len=0x00001000 -> 0");
    const env_state env = env_of(r.flash);
    EXPECT_EQ(env.current, 0);
    EXPECT_EQ(env.vars.at("fwslot"), "a");
    EXPECT_EQ(env.vars.at("upgrade_available"), "1");
  }
}

// The flags the copies may hold: the copy written beats the other.
TEST_F(AbUpdate, TheCopyWrittenBecomesCurrentWhateverTheFlags) {
  const struct {
    uint8_t flag0, flag1;
    bool valid0, valid1;
    int written;
    uint8_t flag;
  } cases[] = {
      {1, 1, true, true, 1, 2},      // a cut between the bootloader's writes
      {0, 1, true, true, 0, 2},      // the second copy current
      {254, 255, true, true, 0, 0},  // the counter wraps
      {255, 0, true, true, 0, 1},    // 0 came after 255
      {7, 3, true, false, 1, 8},     // the other copy damaged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.flag0} << " " << int{c.flag1});
    std::vector<unsigned char> flash = device_flash();
    put(&flash, kEnvAt[0], env_copy({"fwslot=a", "k=0"}, c.flag0));
    put(&flash, kEnvAt[1], env_copy({"fwslot=a", "k=1"}, c.flag1));
    for (int k = 0; k < 2; ++k)
      if (!(k == 0 ? c.valid0 : c.valid1))
        flash[kEnvAt[k] + 100] ^= 0xff;
    const int current = 1 - c.written;
    const sim_run r = run(flash, "fwslot=a");
    ASSERT_EQ(r.exit_status, 0) << r.out;
    const env_state env = env_of(r.flash);
    EXPECT_EQ(env.current, c.written);
    EXPECT_EQ(env.flag, c.flag);
    EXPECT_EQ(env.vars.at("k"), std::to_string(current));
    EXPECT_EQ(bytes_at(r.flash, kEnvAt[current], kEnvSize),
              bytes_at(flash, kEnvAt[current], kEnvSize));
  }
}

// Refused before any device is opened: no slot on the command line, or
// one the table does not know. Two damaged copies: the slot is written,
// the environment is not (no default environment is made up).
TEST_F(AbUpdate, Refusals) {
  const std::vector<unsigned char> flash = device_flash();
  const std::string line =
      "Image table refused: no fwslot=a or fwslot=b on the kernel command "
      "line.";
  for (const char* cmdline :
       {"", "console=ttyS4\n", "fwslot=c\n", "fwslot=a fwslot=\n"}) {
    const sim_run r = run(flash, cmdline);
    EXPECT_EQ(r.exit_status, 255) << cmdline;
    EXPECT_TRUE(has_line(r.out, line)) << r.out;
    EXPECT_TRUE(has_line(r.out, "fwupdate end!"));
    EXPECT_TRUE(r.ops.empty()) << r.log;
  }
  // Partitions moved so that the second copy crosses from mtd0 into
  // mtd1 (the slots' entries still fit).
  const sim_run moved =
      run(flash, "fwslot=a", "",
          {{0x3800, 0x800}, {0x8800, 0x800}, {0x8000, 0x800}});
  EXPECT_EQ(moved.exit_status, 255);
  EXPECT_TRUE(has_line(
      moved.out,
      "Image table refused: the slot record does not fit this device."))
      << moved.out;
  EXPECT_TRUE(moved.ops.empty()) << moved.log;
}

// The copy the bootloader takes, with the variables `vars`: the first,
// over a second one it does not take.
std::vector<unsigned char> flash_with_env(
    const std::vector<std::string>& vars) {
  std::vector<unsigned char> flash = device_flash();
  put(&flash, kEnvAt[0], env_copy(vars, 1));
  return flash;
}

// Gives a copy whose bytes were changed its CRC again.
void recrc(std::vector<unsigned char>* flash, int k) {
  unsigned char* copy = flash->data() + kEnvAt[k];
  const uint32_t crc =
      env_crc32(copy + kEnvHeaderBytes, kEnvSize - kEnvHeaderBytes);
  for (int i = 0; i < 4; ++i)
    copy[i] = static_cast<unsigned char>(crc >> (8 * i));
}

// Every state the updater cannot place safely is refused before anything
// is erased or written, with a line that says why; the flash is as it
// was.
TEST_F(AbUpdate, RefusedBeforeAnythingIsWritten) {
  struct refusal {
    const char* what;
    std::vector<unsigned char> flash;
    std::string cmdline;
    std::string line;
    std::string faults = "";
    std::vector<std::string> device_options = {};
    int status = 255;
  };
  std::vector<refusal> cases;
  const std::vector<std::string> b_on_trial = {
      "bootcmd=run boot_slot", "bootlimit=3", "fwslot=b", "upgrade_available=1",
      "bootcount=1"};
  const std::string trial_line =
      "slot b is on trial and does not hold this update: confirm it, or go "
      "back to slot a; nothing written";
  cases.push_back({"b on trial holds another update",
                   flash_with_env(b_on_trial), "fwslot=b", trial_line});
  {
    // The confirmation's compare finds slot b one byte off.
    const sim_run install = run(device_flash(), "fwslot=a");
    std::vector<unsigned char> flash = install.flash;
    put(&flash, kEnvAt[0], env_copy(b_on_trial, 3));
    flash[kSlotAt[1] + 0x4100] ^= 0x01;
    cases.push_back({"b on trial one byte off", flash, "fwslot=b", trial_line});
    flash[kSlotAt[1] + 0x4100] ^= 0x01;
    // ... or cannot read it (the two copies are read first).
    cases.push_back({"b on trial, a read error in the compare", flash,
                     "fwslot=b", trial_line, "read #3 fail EIO\n"});
  }
  cases.push_back({"upgrade_available read as U-Boot does",
                   flash_with_env({"fwslot=b", "upgrade_available=02x"}),
                   "fwslot=b", trial_line});
  cases.push_back({"two slots on the command line", device_flash(),
                   "fwslot=a console=ttyS4 fwslot=b\n",
                   "Image table refused: the kernel command line names both "
                   "fwslot=a and fwslot=b."});
  const std::string misread =
      "environment: copy 1 has an entry the bootloader reads otherwise at "
      "0x0000000e (a leading blank, no '=' or an empty name); nothing "
      "written";
  for (const char* entry :
       {"  upgrade_available=0", "\tbootcount=2", "upgrade_available", "=x"})
    cases.push_back(
        {entry, flash_with_env({"fwslot=a", entry}), "fwslot=a", misread});
  {
    // Variables up to the copy's last byte: no empty string ends them.
    std::vector<unsigned char> flash = device_flash();
    const std::string data = "fwslot=a" + std::string(1, '\0') + "x=" +
                             std::string(kEnvSize - kEnvHeaderBytes - 11, 'y');
    std::copy(data.begin(), data.end(),
              flash.begin() + kEnvAt[0] + kEnvHeaderBytes);
    recrc(&flash, 0);
    cases.push_back({"no end", flash, "fwslot=a",
                     "environment: copy 1 has no end to its variables; "
                     "nothing written"});
    // Room for the variables but not for the settings.
    cases.push_back(
        {"no room",
         flash_with_env({"fwslot=a", "x=" + std::string(kEnvSize - 40, 'y')}),
         "fwslot=a", "environment: no room for the variables"});
  }
  cases.push_back({"no fwslot", flash_with_env({"bootcmd=run boot_slot"}),
                   "fwslot=a",
                   "environment: fwslot names neither slot; set it to the "
                   "running slot (a); nothing written"});
  {
    std::vector<unsigned char> flash = device_flash();
    flash[kEnvAt[0] + 10] ^= 1;
    flash[kEnvAt[1] + 10] ^= 1;
    cases.push_back({"both copies damaged", flash, "fwslot=a",
                     "environment: neither copy is valid; nothing written"});
    // Copies of the bootloader's size, 2 KiB, where the table says 4.
    for (int k = 0; k < 2; ++k)
      put(&flash, kEnvAt[k],
          env_copy_bytes(0x800, std::string("fwslot=a\0", 9), 1));
    cases.push_back({"copies of another size", flash, "fwslot=a",
                     "environment: copy 1 is valid with 0x00000800 bytes, not "
                     "the table's 0x00001000: pack the environment with the "
                     "bootloader's size (CONFIG_ENV_SIZE)"});
  }
  cases.push_back({"the environment's device read-only",
                   device_flash(),
                   "fwslot=a",
                   "Open '/dev/mtd0' error.",
                   "",
                   {"ro"}});
  // The device check opens slot b's device, then the environment's.
  cases.push_back({"the environment's device missing", device_flash(),
                   "fwslot=a", "Open '/dev/mtd0' error.", "open #2 fail\n"});

  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    sim_setup s = setup(c.cmdline);
    s.device_options = c.device_options;
    const sim_run r = run(s, c.flash, c.faults);
    EXPECT_EQ(r.exit_status, c.status) << r.out;
    EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
    EXPECT_TRUE(has_line(r.out, "fwupdate end!")) << r.out;
    EXPECT_EQ(r.out.find("index:"), std::string::npos) << r.out;
    EXPECT_TRUE(sim_flash_changes(r).empty()) << r.log;
    EXPECT_TRUE(r.flash == c.flash);
    // --check makes the same checks and refuses alike.
    s.args = {"--check"};
    const sim_run check = run(s, c.flash, c.faults);
    EXPECT_EQ(check.exit_status, r.exit_status);
    EXPECT_EQ(check.out, r.out);
    EXPECT_TRUE(sim_flash_changes(check).empty()) << check.log;
    EXPECT_TRUE(check.flash == c.flash);
  }
}

// The running slot is only read: a running slot whose partition is
// read-only (mtdparts "ro", as a device may keep the slot it boots) does
// not stop the update of the other.
TEST_F(AbUpdate, TheRunningSlotIsOpenedForReadingOnly) {
  sim_setup s = setup("fwslot=a");
  s.device_options = {"", "ro", ""};
  const sim_run r = run(s, device_flash());
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_TRUE(
      has_line(r.out, "boot switched to slot b: environment copy 2 written"));
  for (const sim_op_line& op : r.ops)
    if (op.kind == "open" && op.path == kSlotDevice[0]) {
      EXPECT_NE(op.text.find("flags=0x00000000 "), std::string::npos)
          << op.text;
    }
}

// --check says what the run would do and writes nothing: from slot a,
// slot b's pieces and the switch; from slot b once installed, the
// confirmation the run then writes; with the boot pending on b, the
// setting back first.
TEST_F(AbUpdate, CheckSaysWhatTheRunWouldDo) {
  const std::vector<unsigned char> flash = device_flash();
  sim_setup a = setup("fwslot=a");
  a.args = {"--check"};
  const sim_run install_check = run(a, flash);
  EXPECT_EQ(install_check.exit_status, 0) << install_check.out;
  for (const char* line :
       {"slot a running, slot b to be written", "boot to be switched to slot b",
        "Check passed: nothing was erased or written.", "fwupdate end!"})
    EXPECT_TRUE(has_line(install_check.out, line)) << line << "\n"
                                                   << install_check.out;
  // Slot b's device only, and each of its pieces still to be written.
  EXPECT_NE(install_check.out.find(" /dev/mtd2 0x"), std::string::npos);
  EXPECT_EQ(install_check.out.find(" /dev/mtd1 0x"), std::string::npos);
  EXPECT_EQ(install_check.out.find("holds its data"), std::string::npos);
  EXPECT_TRUE(sim_flash_changes(install_check).empty()) << install_check.log;
  EXPECT_TRUE(install_check.flash == flash);

  const sim_run install = run(flash, "fwslot=a");
  ASSERT_EQ(install.exit_status, 0) << install.out;
  sim_setup b = setup("fwslot=b");
  b.args = {"--check"};
  const sim_run confirm_check = run(b, install.flash);
  const sim_run confirm = run(install.flash, "fwslot=b");
  ASSERT_EQ(confirm.exit_status, 0) << confirm.out;
  const size_t at = confirm.out.find("slot b confirmed: environment copy ");
  ASSERT_NE(at, std::string::npos) << confirm.out;
  const char copy = confirm.out[at + 35];
  EXPECT_EQ(confirm_check.exit_status, 0) << confirm_check.out;
  EXPECT_TRUE(has_line(confirm_check.out, "slot b running holds this update"));
  EXPECT_TRUE(
      has_line(confirm_check.out,
               std::string("slot b to be confirmed: environment copy ") + copy +
                   " to be written"))
      << confirm_check.out;
  EXPECT_EQ(confirm_check.out.find("index:"), std::string::npos);
  EXPECT_TRUE(sim_flash_changes(confirm_check).empty());
  EXPECT_TRUE(confirm_check.flash == install.flash);

  std::vector<unsigned char> pending = device_flash();
  put(&pending, kEnvAt[1],
      env_copy({"bootcmd=run boot_slot", "fwslot=b", "bootcount=0"}, 2));
  const sim_run back_check = run(a, pending);
  EXPECT_EQ(back_check.exit_status, 0) << back_check.out;
  EXPECT_TRUE(has_line(back_check.out,
                       "boot to be set back to slot a: environment copy 1 to "
                       "be written"))
      << back_check.out;
  EXPECT_TRUE(back_check.flash == pending);
}

// The environment's devices are held to the listing before anything is
// written: one smaller than listed, or copies that are not whole erase
// blocks of their partition.
TEST_F(AbUpdate, EnvironmentDevicesCheckedFirst) {
  const struct {
    const char* what;
    std::vector<sim_layout_partition> devices;
    std::vector<sim_layout_partition> listed;
    std::string line;
    int status;
  } cases[] = {
      {"smaller than listed",
       {{0x3000, 0x1000}, {0x8000, 0x1000}, {0x8000, 0x1000}},
       kAb,
       "Image table refused: /dev/mtd0 size 0x00003000 erase size 0x00001000 "
       "on this device.",
       255},
      {"copies in one erase block",
       {{0x4000, 0x2000}, {0x8000, 0x1000}, {0x8000, 0x1000}},
       {{0x4000, 0x2000}, {0x8000, 0x1000}, {0x8000, 0x1000}},
       "Image table refused: environment copy 1 /dev/mtd0 erase section "
       "(0x00002000, 0x00003000) don't align.",
       253},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_setup s = setup("fwslot=a", c.devices);
    s.listing = kSimListingGiven;
    s.proc_mtd = sim_proc_mtd_text(c.listed);
    std::vector<unsigned char> flash(sim_flash_length(c.devices), 0xff);
    put(&flash, 0, env_copy(kDeviceVars, 1));
    const sim_run r = run(s, flash);
    EXPECT_EQ(r.exit_status, c.status) << r.out;
    EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
    EXPECT_TRUE(sim_flash_changes(r).empty()) << r.log;
  }
}

// The slot the bootloader would boot (fwslot of the current copy), or ""
// when no copy is valid.
std::string booted_slot(const std::vector<unsigned char>& flash) {
  env_state env = env_of(flash);
  if (env.current < 0)
    return "";
  return env.vars["fwslot"] == "b" ? "b" : "a";
}

// A switch to b not yet booted (or set by hand), and another update run
// from a: the boot goes back to a before b's first erase, then b is
// written and switched to. A cut at any operation boots a whole slot: a
// unchanged, or b as it was or as the update leaves it.
TEST_F(AbUpdate, PendingSwitchGoesBackBeforeTheSlotIsWritten) {
  // The pending switch carries this update's own mark (a switch of it
  // not yet booted): going back removes it, so that a cut before the new
  // switch leaves an update that is armed again on a.
  const sim_run first = run(device_flash(), "fwslot=a");
  const std::string mark = "fwtrial=" + env_of(first.flash).vars["fwtrial"];
  for (const char* trial : {"upgrade_available=1", "upgrade_available=0"}) {
    SCOPED_TRACE(trial);
    std::vector<unsigned char> before = device_flash();
    put(&before, kEnvAt[1],
        env_copy({"bootcmd=run boot_slot", "bootlimit=3", "fwslot=b", trial,
                  "bootcount=0", mark},
                 2));
    const sim_run r = run(before, "fwslot=a");
    ASSERT_EQ(r.exit_status, 0) << r.out;
    const size_t back =
        r.out.find("\nboot set back to slot a: environment copy 1 written\n");
    ASSERT_NE(back, std::string::npos) << r.out;
    EXPECT_LT(back, r.out.find("\nindex:40\n"));
    EXPECT_TRUE(
        has_line(r.out, "boot switched to slot b: environment copy 2 written"))
        << r.out;
    // Copy 1 is written before the first change on b's device.
    size_t first_b = r.ops.size();
    size_t first_env = r.ops.size();
    for (size_t k = 0; k < r.ops.size(); ++k) {
      const bool change = r.ops[k].kind == "erase" || r.ops[k].kind == "write";
      if (change && r.ops[k].path == "/dev/mtd2" && first_b == r.ops.size())
        first_b = k;
      if (change && r.ops[k].path == "/dev/mtd0" && first_env == r.ops.size())
        first_env = k;
    }
    EXPECT_LT(first_env, first_b);
    const std::vector<unsigned char> old_b =
        bytes_at(before, kSlotAt[1], kSlotSize);
    const std::vector<unsigned char> new_b = updated_slot(old_b);
    EXPECT_EQ(bytes_at(r.flash, kSlotAt[1], kSlotSize), new_b);
    EXPECT_EQ(booted_slot(r.flash), "b");
    EXPECT_EQ(env_of(r.flash).vars["upgrade_available"], "1");

    for (size_t k = 1; k <= r.ops.size(); ++k) {
      SCOPED_TRACE(testing::Message()
                   << "cut after operation " << k << ": " << r.ops[k - 1].text);
      const sim_run cut =
          run(before, "fwslot=a", "any @" + std::to_string(k) + " cut\n");
      ASSERT_EQ(cut.exit_status, 99);
      const std::string booted = booted_slot(cut.flash);
      ASSERT_FALSE(booted.empty());
      EXPECT_EQ(bytes_at(cut.flash, kSlotAt[0], kSlotSize),
                bytes_at(before, kSlotAt[0], kSlotSize));
      if (booted == "b") {
        const std::vector<unsigned char> b =
            bytes_at(cut.flash, kSlotAt[1], kSlotSize);
        EXPECT_TRUE(b == old_b || b == new_b);
      } else {
        EXPECT_EQ(env_of(cut.flash).vars.count("fwtrial"), 0u);
      }
    }
  }
}

// Refused before any device: the environment where the binding does not
// reach (bound through the slots only: on the device it was made for, and
// where the device splits the environment's partition so that copy 2
// lies in "data"), and a copy that is not whole erase blocks of its
// partition (its write would have failed after the whole slot was
// written).
TEST_F(AbUpdate, EnvironmentPastTheBindingOrOffItsBlocksIsRefused) {
  const std::string head =
      "dev:    size   erasesize  name\n"
      "mtd0: 00008000 00001000 \"slot-a\"\n"
      "mtd1: 00008000 00001000 \"slot-b\"\n";
  std::vector<unsigned char> flash(0x14000, 0xff);
  put(&flash, 0x10000, env_copy(kDeviceVars, 1));
  put(&flash, 0x11000, env_copy({"fwslot=a"}, 0));
  const struct {
    std::vector<sim_layout_partition> layout;
    std::string listing;
  } cases[] = {
      {{{0x8000, 0x1000}, {0x8000, 0x1000}, {0x4000, 0x1000}},
       head + "mtd2: 00004000 00001000 \"env\"\n"},
      {{{0x8000, 0x1000}, {0x8000, 0x1000}, {0x1000, 0x1000}, {0x3000, 0x1000}},
       head + "mtd2: 00001000 00001000 \"env\"\n" +
           "mtd3: 00003000 00001000 \"data\"\n"},
  };
  for (const auto& c : cases) {
    sim_setup setup;
    setup.updater = std::string(E2E_BIN_DIR) + "/fwupdate_ab_env_unbound";
    setup.dir = dir_.path();
    setup.layout = c.layout;
    setup.listing = kSimListingGiven;
    setup.proc_mtd = c.listing;
    setup.cmdline_present = true;
    setup.cmdline = "fwslot=a\n";
    sim_run r;
    std::string error;
    ASSERT_TRUE(sim_run_updater(setup, flash, "", &r, &error)) << error;
    EXPECT_EQ(r.exit_status, 255) << c.listing << r.out;
    EXPECT_TRUE(has_line(r.out,
                         "Image table refused: environment copy 1 at "
                         "0x00010000 is not inside the bound partitions "
                         "mtd0..mtd1."))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "fwupdate end!"));
    EXPECT_TRUE(r.ops.empty()) << r.log;
    EXPECT_EQ(r.flash, flash);
  }

  // mtd0 with 8 KiB blocks: each 4 KiB copy is half of one.
  const sim_run off =
      run(device_flash(), "fwslot=a", "",
          {{0x4000, 0x2000}, {0x8000, 0x1000}, {0x8000, 0x1000}});
  EXPECT_EQ(off.exit_status, 253) << off.out;
  EXPECT_TRUE(has_line(off.out,
                       "Image table refused: environment copy 1 /dev/mtd0 "
                       "erase section (0x00002000, 0x00003000) don't align."))
      << off.out;
  EXPECT_TRUE(off.ops.empty()) << off.log;
}

// A power cut after each device operation of the install: the flash then
// boots a slot that is whole (the old one until the environment copy that
// names the new one is whole), and the install run again from the slot
// that boots completes the same cycle. With slots of two ranges, a cut
// while the second range is written leaves the environment as it was.
TEST_F(AbUpdate, CutAtEveryOperationBootsAWholeSlot) {
  for (const ab_layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const std::vector<unsigned char> before = device_flash();
    const sim_run whole = run(l, before, "fwslot=a");
    ASSERT_EQ(whole.exit_status, 0);
    const std::vector<unsigned char> slot = updated_slot(slot_of(before, l, 1));
    const std::string& last_range = l.devices[1].back();
    int cuts_in_last_range = 0;
    for (size_t k = 1; k <= whole.ops.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "cut after operation " << k << ": "
                                      << whole.ops[k - 1].text);
      const sim_run cut =
          run(l, before, "fwslot=a", "any @" + std::to_string(k) + " cut\n");
      ASSERT_EQ(cut.exit_status, 99);
      env_state env = env_of(cut.flash);
      ASSERT_GE(env.current, 0);
      const std::string booted = env.vars["fwslot"];
      ASSERT_TRUE(booted == "a" || booted == "b");
      if (booted == "b") {
        EXPECT_EQ(slot_of(cut.flash, l, 1), slot);
      }
      if (whole.ops[k - 1].path == last_range &&
          (whole.ops[k - 1].kind == "erase" ||
           whole.ops[k - 1].kind == "write")) {
        ++cuts_in_last_range;
        EXPECT_EQ(bytes_at(cut.flash, kEnvAt[0], 2 * kEnvSize),
                  bytes_at(before, kEnvAt[0], 2 * kEnvSize));
      }
      EXPECT_EQ(slot_of(cut.flash, l, 0), slot_of(before, l, 0));
      const sim_run rerun = run(l, cut.flash, "fwslot=" + booted);
      ASSERT_EQ(rerun.exit_status, 0) << rerun.out;
      if (booted == "a") {
        EXPECT_EQ(env_of(rerun.flash).vars, env_of(whole.flash).vars);
        EXPECT_EQ(slot_of(rerun.flash, l, 1), slot);
      } else {
        EXPECT_TRUE(has_line(rerun.out, "slot b running holds this update"));
      }
    }
    EXPECT_GT(cuts_in_last_range, 0);
  }
}

// The copy written is read back: bits that stay as they were (a stuck
// cell) end the run with the read-back's line and status, and the copy,
// whose CRC then fails, leaves the old slot booting.
TEST_F(AbUpdate, EnvironmentCopyIsReadBack) {
  const std::vector<unsigned char> before = device_flash();
  const sim_run whole = run(before, "fwslot=a");
  ASSERT_EQ(whole.exit_status, 0) << whole.out;
  // The copy's write, counted among the run's writes.
  int writes = 0, env_write = 0;
  for (const sim_op_line& op : whole.ops) {
    if (op.kind != "write")
      continue;
    ++writes;
    if (op.text.find("/dev/mtd0 pos=0x00003000 ") != std::string::npos)
      env_write = writes;
  }
  ASSERT_NE(env_write, 0) << whole.log;
  const sim_run r = run(before, "fwslot=a",
                        "write #" + std::to_string(env_write) + " stuck 16\n");
  EXPECT_EQ(r.exit_status, 249) << r.out;
  // The switch is told only once the copy reads back.
  EXPECT_EQ(r.out.find("boot switched"), std::string::npos) << r.out;
  EXPECT_TRUE(has_line(r.out, "verify error at 0x00003010 on /dev/mtd0"))
      << r.out;
  EXPECT_NE(r.log.find("STUCK /dev/mtd0 at=0x00003010"), std::string::npos)
      << r.log;
  const env_state env = env_of(r.flash);
  EXPECT_EQ(env.current, 0);
  EXPECT_EQ(env.vars.at("fwslot"), "a");
}

// A copy is read whole or not at all: when the reads of both copies fail
// at the switch (they were read whole before the slot was written), no
// copy is taken, whatever the memory they were to be read into still
// holds, and nothing is written to the environment.
TEST_F(AbUpdate, CopiesThatCannotBeReadAreNoCopies) {
  const std::vector<unsigned char> before = device_flash();
  const sim_run whole = run(before, "fwslot=a");
  ASSERT_EQ(whole.exit_status, 0) << whole.out;
  // The reads of the copies, counted among the run's reads: the last read
  // of copy 1 is the switch's, and its read of copy 2 comes next.
  int reads = 0, copy1 = 0, copy2 = 0;
  for (const sim_op_line& op : whole.ops) {
    if (op.kind != "read")
      continue;
    ++reads;
    if (op.text.find("/dev/mtd0 pos=0x00002000 ") != std::string::npos)
      copy1 = reads;
    else if (op.path == "/dev/mtd0" && copy2 < copy1)
      copy2 = reads;
  }
  ASSERT_GT(copy1, 1) << whole.log;
  ASSERT_GT(copy2, copy1) << whole.log;
  const sim_run r = run(before, "fwslot=a",
                        "read #" + std::to_string(copy1) + " fail EIO\nread #" +
                            std::to_string(copy2) + " fail EIO\n");
  EXPECT_EQ(r.exit_status, 255) << r.out;
  EXPECT_TRUE(
      has_line(r.out, "environment: neither copy is valid; nothing written"))
      << r.out;
  EXPECT_TRUE(changes_on(r, "/dev/mtd0").empty()) << r.log;
  EXPECT_EQ(env_of(r.flash).vars.at("fwslot"), "a");
}

// The kernel command line is read whole up to the kernel's largest bound,
// 4096 bytes: a line of exactly that length is read, its last fwslot=
// word taken; a longer one is refused before any device is opened.
TEST_F(AbUpdate, CommandLineUpToTheBound) {
  constexpr size_t kBound = 4096;
  const std::string tail = " fwslot=a\n";
  const std::string at_bound = std::string(kBound - tail.size(), 'x') + tail;
  ASSERT_EQ(at_bound.size(), kBound);
  const sim_run r = run(device_flash(), at_bound);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_TRUE(has_line(r.out, "slot a running, slot b to be written")) << r.out;
  const sim_run longer = run(device_flash(), "x" + at_bound);
  EXPECT_EQ(longer.exit_status, 255);
  EXPECT_TRUE(has_line(longer.out,
                       "Image table refused: no fwslot=a or fwslot=b on the "
                       "kernel command line."))
      << longer.out;
  EXPECT_TRUE(longer.ops.empty()) << longer.log;
}

// With the parallel-NOR flags the switch is two writes: the other copy as
// active, then the current copy's flag byte programmed to obsolete. The
// bootloader's reading of the flash boots a whole slot after a cut at any
// operation; flags it would not place are refused before any write.
TEST_F(AbUpdate, ParallelNorFlagsSwitchWithTheOldCopyMadeObsolete) {
  sim_setup nor = setup("fwslot=a");
  nor.updater = std::string(E2E_BIN_DIR) + "/fwupdate_ab_nor";
  const std::vector<unsigned char> before = device_flash();  // flags 1, 0
  const sim_run r = run(nor, before);
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_TRUE(
      has_line(r.out, "boot switched to slot b: environment copy 2 written"))
      << r.out;
  EXPECT_EQ(
      changes_on(r, "/dev/mtd0"),
      (std::vector<std::string>{"erase start=0x00003000 len=0x00001000 -> 0",
                                "write pos=0x00003000 len=0x00001000 -> 4096",
                                "write pos=0x00002004 len=0x00000001 -> 1"}));
  EXPECT_EQ(r.flash[kEnvAt[0] + kEnvFlagOffset], 0);
  EXPECT_EQ(r.flash[kEnvAt[1] + kEnvFlagOffset], 1);
  env_state env = env_of(r.flash, true);
  EXPECT_EQ(env.current, 1);
  EXPECT_EQ(env.vars["fwslot"], "b");
  EXPECT_EQ(r.log.find("VIOLATION"), std::string::npos) << r.log;

  // Confirmed from b: copy 1 written as active, copy 2 made obsolete.
  sim_setup from_b = nor;
  from_b.cmdline = "fwslot=b";
  const sim_run confirm = run(from_b, r.flash);
  ASSERT_EQ(confirm.exit_status, 0) << confirm.out;
  EXPECT_TRUE(
      has_line(confirm.out, "slot b confirmed: environment copy 1 written"));
  env = env_of(confirm.flash, true);
  EXPECT_EQ(env.current, 0);
  EXPECT_EQ(env.vars["upgrade_available"], "0");
  EXPECT_EQ(confirm.flash[kEnvAt[1] + kEnvFlagOffset], 0);

  const std::vector<unsigned char> new_b =
      updated_slot(bytes_at(before, kSlotAt[1], kSlotSize));
  for (size_t k = 1; k <= r.ops.size(); ++k) {
    SCOPED_TRACE(testing::Message()
                 << "cut after operation " << k << ": " << r.ops[k - 1].text);
    const sim_run cut =
        run(nor, before, "any @" + std::to_string(k) + " cut\n");
    ASSERT_EQ(cut.exit_status, 99);
    env = env_of(cut.flash, true);
    ASSERT_GE(env.current, 0);
    if (env.vars["fwslot"] == "b") {
      EXPECT_EQ(bytes_at(cut.flash, kSlotAt[1], kSlotSize), new_b);
    } else {
      EXPECT_EQ(env.vars["fwslot"], "a");
    }
  }

  for (const uint8_t flag : {uint8_t{7}, uint8_t{2}}) {
    std::vector<unsigned char> odd = before;
    put(&odd, kEnvAt[0], env_copy(kDeviceVars, flag));
    put(&odd, kEnvAt[1], env_copy(kDeviceVars, flag));
    const sim_run refused = run(nor, odd);
    EXPECT_EQ(refused.exit_status, 255) << refused.out;
    char line[120];
    std::snprintf(line, sizeof line,
                  "environment: the copies' flags 0x%02x and 0x%02x are not "
                  "the bootloader's active (1) and obsolete (0); nothing "
                  "written",
                  flag, flag);
    EXPECT_TRUE(has_line(refused.out, line)) << refused.out;
    EXPECT_TRUE(sim_flash_changes(refused).empty()) << refused.log;
  }
}

// libubootenv's tools with a configuration naming two files, one copy
// each: what the updater writes, fw_printenv reads; what fw_setenv writes,
// the updater reads and keeps.
class AbInterop : public AbUpdate {
 protected:
  void write_copies(const std::vector<unsigned char>& flash) {
    for (int k = 0; k < 2; ++k)
      ASSERT_TRUE(write_file_text(dir_.file("env" + std::to_string(k)),
                                  flash.data() + kEnvAt[k], kEnvSize));
    config_ =
        dir_.write("fw_env.config", dir_.file("env0") + " 0x0 0x1000\n" +
                                        dir_.file("env1") + " 0x0 0x1000\n");
  }
  void read_copies(std::vector<unsigned char>* flash) {
    for (int k = 0; k < 2; ++k) {
      std::string copy;
      ASSERT_TRUE(read_file_text(dir_.file("env" + std::to_string(k)), &copy));
      ASSERT_EQ(copy.size(), kEnvSize);
      std::copy(copy.begin(), copy.end(), flash->begin() + kEnvAt[k]);
    }
  }
  // Runs a shell command; its exit status, its standard output in *out.
  int shell(const std::string& command, std::string* out) {
    const std::string file = dir_.file("tool.out");
    const int status = std::system((command + " >" + file + " 2>&1").c_str());
    read_file_text(file, out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string config_;
};

TEST_F(AbInterop, FwPrintenvReadsTheSwitchAndTheUpdaterReadsFwSetenv) {
  const sim_run install = run(device_flash(), "fwslot=a");
  ASSERT_EQ(install.exit_status, 0) << install.out;
  write_copies(install.flash);
  std::string out;
  ASSERT_EQ(shell("fw_printenv -c " + config_, &out), 0) << out;
  for (const char* line :
       {"fwslot=b", "upgrade_available=1", "bootcount=0", "bootlimit=3",
        "bootcmd=run boot_slot", "ethaddr=02:00:00:00:00:01"})
    EXPECT_TRUE(has_line(out, line)) << line << " in\n" << out;

  // The bootloader's side, by fw_setenv: b was booted and counted, then
  // fell back to a. Only name=value lines set anything.
  const std::string script = dir_.write(
      "script", "fwslot=a\nbootcount=4\nupgrade_available=0\nnote=fell back\n");
  ASSERT_EQ(shell("fw_setenv -c " + config_ + " -s " + script, &out), 0) << out;
  std::vector<unsigned char> flash = install.flash;
  read_copies(&flash);
  env_state env = env_of(flash);
  EXPECT_EQ(env.current, 0);
  EXPECT_EQ(env.vars["fwslot"], "a");
  EXPECT_EQ(env.vars["note"], "fell back");

  const std::string mark = env.vars["fwtrial"];
  ASSERT_EQ(mark.size(), 16u);

  // The same update is not armed again: fw_setenv kept its mark.
  const sim_run same = run(flash, "fwslot=a");
  EXPECT_EQ(same.exit_status, 255) << same.out;
  EXPECT_TRUE(sim_flash_changes(same).empty()) << same.log;

  // Another update tried from a: b is already whole (the same images),
  // only the environment is written.
  sim_setup other = setup("fwslot=a");
  other.updater = std::string(E2E_BIN_DIR) + "/fwupdate_ab_release5";
  const sim_run retry = run(other, flash);
  ASSERT_EQ(retry.exit_status, 0) << retry.out;
  EXPECT_TRUE(has_line(retry.out,
                       "boot switched to slot b: environment copy 2 written"))
      << retry.out;
  EXPECT_TRUE(changes_on(retry, "/dev/mtd2").empty());
  write_copies(retry.flash);
  ASSERT_EQ(shell("fw_printenv -c " + config_, &out), 0) << out;
  for (const char* line : {"fwslot=b", "upgrade_available=1", "bootcount=0",
                           "note=fell back", "bootlimit=3"})
    EXPECT_TRUE(has_line(out, line)) << line << " in\n" << out;
  EXPECT_FALSE(has_line(out, "fwtrial=" + mark)) << out;
  ASSERT_EQ(shell("fw_printenv -c " + config_ + " -n fwslot", &out), 0);
  EXPECT_EQ(out, "b\n");
}

}  // namespace
