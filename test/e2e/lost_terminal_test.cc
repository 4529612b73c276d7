// The updater whose standard output goes away during the run: a pipe whose
// reader has already gone, and a reader that takes two lines, hangs up
// and leaves (`fwupdate | head -2` over a dropped session). The report
// may be lost; the device calls, the flash and the exit status must be
// those of a run whose output stays.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "flash_model.h"
#include "sim_runner.h"
#include "temp_dir.h"

namespace {

// 16, 32 and 16 KiB with 4 KiB blocks, as the twelve entries expect.
const std::vector<model_partition> kSmall = {{0x4000, 0x1000},
                                             {0x8000, 0x1000},
                                             {0x4000, 0x1000}};

struct lost_case {
  const char* name;
  int stdout_mode;
  int lines;
};

const lost_case kCases[] = {
    {"closed_pipe", kSimStdoutClosedPipe, 0},
    {"reader_leaves_after_two_lines", kSimStdoutReaderLeaves, 2},
};

void PrintTo(const lost_case& c, std::ostream* out) {
  *out << c.name;
}

class LostTerminal : public ::testing::TestWithParam<lost_case> {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // One run of the twelve-entry updater on a fresh old flash.
  void run(int stdout_mode, int lines, sim_run* result) {
    sim_setup setup;
    setup.updater = std::string(E2E_BIN_DIR) + "/fwupdate_twelve";
    setup.dir = dir_.path();
    setup.layout = kSmall;
    setup.stdout_mode = stdout_mode;
    setup.stdout_lines = lines;
    std::string error;
    ASSERT_TRUE(sim_run_updater(
        setup, model_old_flash(static_cast<size_t>(sim_flash_length(kSmall))),
        "", result, &error))
        << error;
  }

  temp_dir dir_;
};

TEST_P(LostTerminal, RunGoesOnToTheSameFlash) {
  const lost_case& c = GetParam();
  sim_run normal;
  ASSERT_NO_FATAL_FAILURE(run(kSimStdoutFile, 0, &normal));
  ASSERT_EQ(normal.exit_status, 0) << normal.out;
  ASSERT_GT(normal.out.size(), 1024u) << "the report must need more than "
                                         "one write to show the fault";
  ASSERT_EQ(std::count(normal.log.begin(), normal.log.end(), '\n'), 12 * 6);

  sim_run lost;
  ASSERT_NO_FATAL_FAILURE(run(c.stdout_mode, c.lines, &lost));
  ASSERT_TRUE(WIFEXITED(lost.wait_status))
      << "killed by signal " << WTERMSIG(lost.wait_status);
  EXPECT_EQ(lost.exit_status, 0);
  EXPECT_EQ(lost.err, "");
  EXPECT_EQ(lost.ops.size(), normal.ops.size());
  EXPECT_TRUE(lost.flash == normal.flash) << "the flash differs";
  // What the reader got is the start of the report.
  EXPECT_EQ(normal.out.substr(0, lost.out.size()), lost.out);
  if (c.lines > 0) {
    EXPECT_EQ(lost.out, "image table size:0x000000f0\nindex:0\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         LostTerminal,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<lost_case>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
