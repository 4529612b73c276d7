// A sealed run whose program's bytes change after the seal was checked (a
// page of its file dropped and read again from blocks the update itself
// has erased): the run reads its payload only through checked copies of
// each 64 KiB mark (src/payload_copy.h), so a changed byte either never
// reaches the flash (its mark was copied before the change) or stops the
// run before the erase of the first block that needs it, with its own
// line. The change is made by the simulator (`change AT`), after a device
// call, in the process's own copy of the table's page.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash_model.h"
#include "sim_runner.h"
#include "temp_dir.h"

namespace {

// mtd0: 192 KiB of 4 KiB blocks; mtd1: one 64 KiB block (test/e2e's
// `marks` table).
const std::vector<model_partition> kLayout = {{0x30000, 0x1000},
                                              {0x10000, 0x10000}};
constexpr size_t kFlash = 0x40000;
constexpr size_t kMtd1 = 0x30000;
constexpr size_t kTableArea = 512;  // payload offset 0 is table byte 512

std::string updater_file(const std::string& name) {
  return std::string(E2E_BIN_DIR) + "/fwupdate_" + name;
}

struct change_case {
  const char* what;
  const char* updater;
  const char* after;      // the device call after which the byte changes
  uint32_t payload_at;    // the payload byte that changes
  bool stops;             // false: the run ends with the flash exact
  uint32_t mark;          // payload offset of the changed mark's first byte
  size_t stop;            // flash address of the block it stops before
  bool first_entry_done;  // index:0 was placed before the stop
};

std::string stop_line(uint32_t mark, size_t block, const char* dev) {
  char text[160];
  std::snprintf(text, sizeof text,
                "the program's data changed under the run at payload offset "
                "0x%08x: stopped before erasing 0x%08zx on %s\n",
                mark, block, dev);
  return text;
}

class PayloadChange : public ::testing::Test {
 protected:
  sim_run run(const std::string& updater,
              const std::vector<unsigned char>& flash,
              const std::string& faults) {
    sim_setup setup;
    setup.updater = updater;
    setup.dir = dir_.path();
    setup.layout = kLayout;
    sim_run result;
    std::string error;
    EXPECT_TRUE(sim_run_updater(setup, flash, faults, &result, &error))
        << error;
    return result;
  }

  temp_dir dir_;
};

// A byte at each position of the update: the first block, one in the
// middle (the first block that reaches into the changed mark), the short
// last block of index:0 (its mark begins with it), the 64 KiB block of
// index:20 that straddles the last two marks; with skip-unchanged (each
// block compared first) and without (a run erased whole once its data is
// held). A change after index:0's erase, in a mark already copied, never
// reaches the flash; one in a mark not yet copied stops index:20.
TEST_F(PayloadChange, StopsBeforeTheEraseOfTheFirstBlockThatNeedsIt) {
  const std::vector<unsigned char> old = model_old_flash(kFlash);
  const change_case cases[] = {
      {"first block", "marks_sealed", "open #1", 0xe30, true, 0, 0, false},
      {"middle block", "marks_sealed", "open #1", 0x18000, true, 0xfe20, 0xf000,
       false},
      {"short last block of index:0", "marks_sealed", "open #1", 0x30000, true,
       0x2fe20, 0x2f000, false},
      {"block straddling the last two marks", "marks_sealed", "open #1",
       0x40300, true, 0x3fe20, kMtd1, true},
      {"middle, run erased whole", "marks_write", "open #1", 0x18000, true,
       0xfe20, 0, false},
      {"last, run erased whole", "marks_write", "open #1", 0x40300, true,
       0x3fe20, kMtd1, true},
      {"after index:0's erase, in its copied data", "marks_sealed", "erase #1",
       0x18000, false, 0, kFlash, true},
      {"after index:0's erase, in index:20's data", "marks_sealed", "erase #1",
       0x40300, true, 0x3fe20, kMtd1, true},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    const sim_run alone = run(updater_file(c.updater), old, "");
    ASSERT_EQ(alone.exit_status, 0) << alone.out;
    char faults[80];
    std::snprintf(faults, sizeof faults, "%s change 0x%x\n", c.after,
                  static_cast<unsigned>(c.payload_at + kTableArea));
    const sim_run r = run(updater_file(c.updater), old, faults);
    ASSERT_NE(r.log.find("CHANGE after operation"), std::string::npos) << r.log;
    if (!c.stops) {
      EXPECT_EQ(r.exit_status, 0) << r.out;
      EXPECT_EQ(r.out, alone.out);
      EXPECT_TRUE(r.flash == alone.flash);
      continue;
    }
    EXPECT_EQ(r.exit_status, 255) << r.out;
    const bool on_mtd1 = c.stop >= kMtd1;
    const std::string line =
        stop_line(c.mark, on_mtd1 ? c.stop - kMtd1 : c.stop,
                  on_mtd1 ? "/dev/mtd1" : "/dev/mtd0");
    EXPECT_NE(r.out.find(line + "blocks changed:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("index:20", r.out.find(line)), std::string::npos)
        << "the run went on after the stop";
    EXPECT_EQ(r.log.find("VIOLATION"), std::string::npos);
    // Nothing at or after the block it stopped before was touched.
    ASSERT_EQ(r.flash.size(), kFlash);
    EXPECT_TRUE(std::equal(r.flash.begin() + static_cast<long>(c.stop),
                           r.flash.end(),
                           old.begin() + static_cast<long>(c.stop)));
    // Before it, no block holds bytes that are neither old nor the
    // update's.
    for (size_t at = 0; at < c.stop; at += 0x1000) {
      const auto same = [&](const std::vector<unsigned char>& v) {
        return std::memcmp(r.flash.data() + at, v.data() + at, 0x1000) == 0;
      };
      EXPECT_TRUE(same(old) || same(alone.flash)) << "block at " << at;
      if (c.first_entry_done) {
        EXPECT_TRUE(same(alone.flash)) << "block at " << at;
      }
    }
  }
}

}  // namespace
