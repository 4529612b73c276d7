// Every /dev/mtdN the updater opens must be partition N's own node: a
// symlink to another partition's node, a regular file or another driver's
// node opens as well as the right one, and (for the symlink, when the
// sizes agree) even answers MEMGETINFO as a partition. Each is refused
// with the device line and status 254 before any ioctl reaches it, and
// nothing is erased or written anywhere: a plain table at the first
// device it opens, a sealed one in its device check, here at the last
// device that check opens.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <ostream>
#include <string>
#include <vector>

#include "flash_model.h"
#include "sim_runner.h"
#include "temp_dir.h"

namespace {

// 16, 32 and 16 KiB with 4 KiB blocks: mtd0 and mtd2 have the same size,
// so a symlink between them passes every geometry check.
const std::vector<layout_partition> kSmall = {{0x4000, 0x1000},
                                              {0x8000, 0x1000},
                                              {0x4000, 0x1000}};

struct node_case {
  const char* name;
  const char* updater;  // bin/fwupdate_<updater>
  // Options of mtd0, mtd1, mtd2 (test/mtdsim/README.md): one of them lies.
  std::vector<std::string> options;
  const char* device;        // the lying node
  const char* report_until;  // the honest run's report up to this text
};

// The plain table "basic" opens mtd0 first (its first entry crosses mtd0
// into mtd1); the sealed "sealed" checks mtd0, mtd1 and mtd2 in turn
// before its first entry's report. The other driver's node has the
// partition's own minor (mtdblockN is 31:N), so only its major tells.
const node_case kCases[] = {
    {"plain_symlink_to_another_partition",
     "basic",
     {"node=/dev/mtd2"},
     "/dev/mtd0",
     "index:20\n"},
    {"plain_regular_file", "basic", {"regular"}, "/dev/mtd0", "index:20\n"},
    {"plain_other_drivers_node",
     "basic",
     {"rdev=31:0"},
     "/dev/mtd0",
     "index:20\n"},
    {"sealed_symlink_to_another_partition",
     "sealed",
     {"", "", "node=/dev/mtd0"},
     "/dev/mtd2",
     "index:0\n"},
    {"sealed_regular_file",
     "sealed",
     {"", "", "regular"},
     "/dev/mtd2",
     "index:0\n"},
    {"sealed_other_drivers_node",
     "sealed",
     {"", "", "rdev=31:2"},
     "/dev/mtd2",
     "index:0\n"},
};

void PrintTo(const node_case& c, std::ostream* out) {
  *out << c.name;
}

class DeviceNode : public ::testing::TestWithParam<node_case> {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  sim_run run_updater(const node_case& c,
                      const std::vector<std::string>& options,
                      const std::vector<unsigned char>& flash) {
    sim_setup setup;
    setup.updater = std::string(E2E_BIN_DIR) + "/fwupdate_" + c.updater;
    setup.dir = dir_.path();
    setup.layout = kSmall;
    setup.device_options = options;
    sim_run run;
    std::string error;
    EXPECT_TRUE(sim_run_updater(setup, flash, "", &run, &error)) << error;
    return run;
  }
  temp_dir dir_;
};

TEST_P(DeviceNode, IsRefusedBeforeAnyIoctl) {
  const node_case& c = GetParam();
  const std::vector<unsigned char> before =
      model_old_flash(static_cast<size_t>(sim_flash_length(kSmall)));
  const sim_run honest = run_updater(c, {}, before);
  ASSERT_EQ(honest.exit_status, 0) << honest.out;
  const size_t until = honest.out.find(c.report_until);
  ASSERT_NE(until, std::string::npos) << honest.out;

  const sim_run run = run_updater(c, c.options, before);
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << run.wait_status;
  EXPECT_EQ(run.exit_status, 254);
  EXPECT_EQ(run.out, honest.out.substr(0, until) + "'" + c.device +
                         "' isn't a MTD Flash device\nfwupdate end!\n");
  EXPECT_EQ(run.err, "");
  // The lying node was opened, and only closed after that: no MEMGETINFO,
  // no erase, no other call reached it or any device.
  size_t opened = run.ops.size();
  for (size_t i = 0; i < run.ops.size(); ++i)
    if (run.ops[i].kind == "open" && run.ops[i].path == c.device)
      opened = i;
  ASSERT_LT(opened, run.ops.size()) << run.log;
  for (size_t i = opened + 1; i < run.ops.size(); ++i)
    EXPECT_EQ(run.ops[i].kind, "close") << run.log;
  EXPECT_EQ(sim_flash_changes(run), std::vector<std::string>{}) << run.log;
  EXPECT_TRUE(run.flash == before) << "the flash changed";
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         DeviceNode,
                         ::testing::ValuesIn(kCases),
                         [](const auto& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
