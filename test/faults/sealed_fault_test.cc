// A sealed updater against the simulated flash: a failure at every device
// operation of a clean run, and a power cut after every operation followed
// by a fresh run. Whatever happened, the flash may change only inside the
// table's ranges, and the next run must leave exactly the clean run's
// flash, erasing no more blocks than were still left to do.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "file_text.h"
#include "flash_layout.h"
#include "flash_model.h"
#include "noise_bytes.h"
#include "seal_preview.h"
#include "sealed_model.h"
#include "sim_runner.h"
#include "temp_dir.h"
#include "update_plan.h"

namespace {

// Erase sizes of 4, 16 and 4 KiB. Entry 20 crosses all three partitions;
// entry 40 erases the end of mtd2.
const std::vector<sim_layout_partition> kLayout = {
    {0x8000, 0x1000},   // mtd0 0x00000..0x08000
    {0x10000, 0x4000},  // mtd1 0x08000..0x18000
    {0x8000, 0x1000},   // mtd2 0x18000..0x20000
};

class SealedFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new temp_dir;
    setup_ = new sim_setup;
    setup_->dir = dir_->path();
    setup_->layout = kLayout;
    ASSERT_FALSE(setup_->dir.empty());
    pre_ = new std::vector<unsigned char>(
        noise_bytes(sim_flash_length(kLayout), 0x2545f491));
    clean_ = new sim_run;
    plain_ = new sim_run;
    blocks_ = new std::vector<model_block>;
    std::string error;
    setup_->updater = PLAIN_BIN;
    ASSERT_TRUE(sim_run_updater(*setup_, *pre_, "", plain_, &error)) << error;
    setup_->updater = SEALED_BIN;
    ASSERT_TRUE(sim_run_updater(*setup_, *pre_, "", clean_, &error)) << error;
    model_table table;
    ASSERT_TRUE(model_read_table(SEALED_TABLE, &table));
    for (const model_piece& piece : model_pieces(table, kLayout)) {
      const std::vector<model_block> blocks =
          model_piece_blocks(piece, kLayout);
      blocks_->insert(blocks_->end(), blocks.begin(), blocks.end());
    }
  }
  static void TearDownTestSuite() {
    delete setup_;
    delete dir_;
    delete pre_;
    delete clean_;
    delete plain_;
    delete blocks_;
  }

  sim_run run(const std::vector<unsigned char>& flash,
              const std::string& faults) {
    sim_run r;
    std::string error;
    EXPECT_TRUE(sim_run_updater(*setup_, flash, faults, &r, &error)) << error;
    return r;
  }

  // Bytes changed outside the blocks the update places.
  static uint64_t changed_outside(const std::vector<unsigned char>& flash) {
    std::vector<bool> inside(flash.size(), false);
    for (const model_block& b : *blocks_)
      for (uint32_t i = 0; i < b.length; ++i)
        inside[b.at + i] = true;
    uint64_t n = 0;
    for (size_t i = 0; i < flash.size(); ++i)
      n += !inside[i] && flash[i] != (*pre_)[i];
    return n;
  }

  // Blocks that do not yet hold what the clean run leaves there.
  static uint32_t blocks_left(const std::vector<unsigned char>& flash) {
    uint32_t n = 0;
    for (const model_block& b : *blocks_)
      n += !std::equal(flash.begin() + static_cast<long>(b.at),
                       flash.begin() + static_cast<long>(b.at + b.length),
                       clean_->flash.begin() + static_cast<long>(b.at));
    return n;
  }

  // Blocks a run erased, from its erase calls.
  static uint32_t blocks_erased(const sim_run& r) {
    uint32_t n = 0;
    for (const sim_op_line& op : r.ops) {
      if (op.kind != "erase" || op.result != "0")
        continue;
      const size_t mtd = std::stoul(op.path.substr(8));
      const size_t len = op.text.find("len=");
      n += static_cast<uint32_t>(
          std::stoul(op.text.substr(len + 4, 10), nullptr, 16) /
          kLayout[mtd].erasesize);
    }
    return n;
  }

  static temp_dir* dir_;
  static sim_setup* setup_;
  static std::vector<unsigned char>* pre_;
  static sim_run* clean_;
  static sim_run* plain_;
  static std::vector<model_block>* blocks_;
};

temp_dir* SealedFaults::dir_ = nullptr;
sim_setup* SealedFaults::setup_ = nullptr;
std::vector<unsigned char>* SealedFaults::pre_ = nullptr;
sim_run* SealedFaults::clean_ = nullptr;
sim_run* SealedFaults::plain_ = nullptr;
std::vector<model_block>* SealedFaults::blocks_ = nullptr;

TEST_F(SealedFaults, CleanRunLeavesThePlainRunsFlash) {
  EXPECT_EQ(plain_->exit_status, 0) << plain_->out;
  EXPECT_EQ(clean_->exit_status, 0) << clean_->out;
  EXPECT_TRUE(clean_->flash == plain_->flash);
  // The run the independent model works out, over blocks of 4 and 16 KiB.
  std::string table;
  ASSERT_TRUE(read_file_text(SEALED_TABLE, &table));
  sealed_expectation want;
  ASSERT_TRUE(expect_sealed_run({table.begin(), table.end()}, kLayout, *pre_,
                                {}, &want));
  EXPECT_EQ(clean_->out, want.out);
  EXPECT_EQ(sim_flash_changes(*clean_), want.calls);
  EXPECT_TRUE(clean_->flash == want.flash);
  EXPECT_EQ(clean_->log.find("VIOLATION"), std::string::npos);
  EXPECT_EQ(blocks_erased(*clean_), blocks_->size());
  EXPECT_EQ(blocks_left(*pre_), blocks_->size());
  // Every block differs from the noise: one run, one erase per piece.
  size_t erases = 0;
  for (const sim_op_line& op : clean_->ops)
    erases += op.kind == "erase";
  EXPECT_EQ(erases, 5u);
}

// The sweeps below run once per slice of the clean run's operations, so
// that the slices can run side by side; together they take every
// operation.
constexpr size_t kSlices = 6;

class SealedFaultSweep : public SealedFaults,
                         public ::testing::WithParamInterface<size_t> {
 protected:
  // This slice's operations, 1-based: [first_op(), end_op()).
  static size_t first_op() {
    return 1 + GetParam() * clean_->ops.size() / kSlices;
  }
  static size_t end_op() {
    return 1 + (GetParam() + 1) * clean_->ops.size() / kSlices;
  }
};

// Every operation of the clean run fails in turn (a write also transfers
// short): the run stops with that operation's status, or, for a read
// before a block's decision, counts the block as differing and succeeds.
TEST_P(SealedFaultSweep, EveryDeviceOperationFailsCleanly) {
  ASSERT_GE(clean_->ops.size(), kSlices) << clean_->log;
  size_t points = 0, reads_passed = 0;
  uint64_t outside_total = 0;
  for (size_t k = first_op(); k < end_op(); ++k) {
    const std::string& kind = clean_->ops[k - 1].kind;
    if (kind == "close")
      continue;
    std::vector<std::string> actions = {"fail"};
    if (kind == "write")
      actions.push_back("short 100");
    for (const std::string& action : actions) {
      const std::string faults =
          kind + " @" + std::to_string(k) + " " + action + "\n";
      SCOPED_TRACE(faults);
      ++points;
      const sim_run r = run(*pre_, faults);
      const std::string tail = "fwupdate end!\n";
      ASSERT_GE(r.out.size(), tail.size());
      EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
      EXPECT_EQ(r.log.find("VIOLATION"), std::string::npos) << r.log;
      int want = 0;
      if (kind == "open")
        want = 255;
      else if (kind == "getinfo")
        want = 254;
      else if (kind == "erase")
        want = 252;
      else if (kind == "seek" || kind == "write")
        want = 250;
      if (kind == "read") {
        // A decision read passes; a read-back read fails the run.
        EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 249)
            << r.exit_status;
        if (r.exit_status == 0) {
          ++reads_passed;
          EXPECT_TRUE(r.flash == clean_->flash);
        } else {
          // The read-back itself failed: told apart from a mismatch.
          EXPECT_NE(r.out.find("verify read error at "), std::string::npos);
        }
      } else {
        EXPECT_EQ(r.exit_status, want) << r.out;
      }
      const uint64_t outside = changed_outside(r.flash);
      EXPECT_EQ(outside, 0u);
      outside_total += outside;

      const sim_run again = run(r.flash, "");
      EXPECT_EQ(again.exit_status, 0) << again.out;
      EXPECT_TRUE(again.flash == clean_->flash);
      EXPECT_LE(blocks_erased(again), blocks_left(r.flash));
    }
  }
  std::printf(
      "sealed fault points tried: %zu over device operations %zu..%zu of "
      "%zu; failed reads that still ended well: %zu; bytes changed outside "
      "the table's blocks: %llu\n",
      points, first_op(), end_op() - 1, clean_->ops.size(), reads_passed,
      static_cast<unsigned long long>(outside_total));
}

// A power cut after every operation, and in the middle of every write,
// then a fresh run: the clean run's flash, with no more blocks erased
// than were left to do.
TEST_P(SealedFaultSweep, RunAfterAnyPowerCutTouchesOnlyWhatIsLeft) {
  ASSERT_GE(clean_->ops.size(), kSlices) << clean_->log;
  size_t points = 0, differing = 0;
  uint64_t erased_total = 0, left_total = 0;
  for (size_t k = first_op(); k < end_op(); ++k) {
    std::vector<std::string> faults = {"any @" + std::to_string(k) + " cut\n"};
    if (clean_->ops[k - 1].kind == "write")
      faults.push_back("write @" + std::to_string(k) + " short 0x800\n" +
                       faults[0]);
    for (const std::string& f : faults) {
      SCOPED_TRACE(f);
      ++points;
      const sim_run cut = run(*pre_, f);
      EXPECT_EQ(cut.exit_status, 99) << cut.err;
      EXPECT_EQ(changed_outside(cut.flash), 0u);
      const uint32_t left = blocks_left(cut.flash);
      const sim_run again = run(cut.flash, "");
      EXPECT_EQ(again.exit_status, 0) << again.out;
      EXPECT_EQ(again.log.find("VIOLATION"), std::string::npos);
      EXPECT_TRUE(again.flash == clean_->flash);
      differing += again.flash != clean_->flash;
      const uint32_t erased = blocks_erased(again);
      EXPECT_LE(erased, left);
      erased_total += erased;
      left_total += left;
    }
  }
  std::printf(
      "sealed cut points tried: %zu after device operations %zu..%zu of "
      "%zu; re-runs differing from the uninterrupted run: %zu; blocks the "
      "re-runs erased: %llu, blocks left to do after the cuts: %llu\n",
      points, first_op(), end_op() - 1, clean_->ops.size(), differing,
      static_cast<unsigned long long>(erased_total),
      static_cast<unsigned long long>(left_total));
}

// Test names such as slice2of6.
INSTANTIATE_TEST_SUITE_P(BySlice,
                         SealedFaultSweep,
                         ::testing::Range<size_t>(0, kSlices),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                           return "slice" + std::to_string(param.param + 1) +
                                  "of" + std::to_string(kSlices);
                         });

// The preview's prediction from a flash dump is what the updater then
// does on that flash: blocks changed and unchanged, bytes erased and
// written, on noise, on the updated flash and on a flash cut halfway.
TEST_F(SealedFaults, PreviewPredictsTheRun) {
  std::string table_bytes;
  ASSERT_TRUE(read_file_text(SEALED_TABLE, &table_bytes));
  const image_table_view table{
      reinterpret_cast<const unsigned char*>(table_bytes.data()),
      table_bytes.size()};
  const std::string listing = sim_proc_mtd_text(kLayout);
  FILE* in = fmemopen(const_cast<char*>(listing.data()), listing.size(), "r");
  ASSERT_NE(in, nullptr);
  flash_layout layout;
  std::string error;
  ASSERT_EQ(flash_layout_parse(in, &layout, &error), 0) << error;
  std::fclose(in);
  update_plan plan;
  plan_build(table, layout, &plan);
  ASSERT_TRUE(plan.table_ok);
  const seal_status seal = seal_status_of(table);
  ASSERT_TRUE(seal.valid && seal.skip_unchanged);

  const sim_run half =
      run(*pre_, "any @" + std::to_string(clean_->ops.size() / 2) + " cut\n");
  using flash_bytes = std::vector<unsigned char>;
  const flash_bytes* const flashes[] = {pre_, &clean_->flash, &half.flash};
  for (const flash_bytes* flash : flashes) {
    std::vector<piece_prediction> pieces;
    ASSERT_EQ(predict_flash(table, layout, plan, seal, *flash, &pieces, &error),
              0)
        << error;
    piece_prediction want{};
    for (const piece_prediction& p : pieces) {
      want.blocks_changed += p.blocks_changed;
      want.blocks_unchanged += p.blocks_unchanged;
      want.bytes_erased += p.bytes_erased;
      want.bytes_written += p.bytes_written;
    }
    const sim_run r = run(*flash, "");
    ASSERT_EQ(r.exit_status, 0);
    piece_prediction got{};
    for (const sim_op_line& op : r.ops) {
      const size_t len = op.text.find("len=");
      if ((op.kind == "erase" || op.kind == "write") && op.result != "-1")
        (op.kind == "erase" ? got.bytes_erased : got.bytes_written) +=
            static_cast<uint32_t>(
                std::stoul(op.text.substr(len + 4, 10), nullptr, 16));
    }
    for (size_t at = 0;
         (at = r.out.find("blocks changed:", at)) != std::string::npos; ++at) {
      unsigned changed = 0, unchanged = 0;
      ASSERT_EQ(
          std::sscanf(r.out.c_str() + at, "blocks changed:%u unchanged:%u",
                      &changed, &unchanged),
          2);
      got.blocks_changed += changed;
      got.blocks_unchanged += unchanged;
    }
    EXPECT_EQ(got.blocks_changed, want.blocks_changed);
    EXPECT_EQ(got.blocks_unchanged, want.blocks_unchanged);
    EXPECT_EQ(got.bytes_erased, want.bytes_erased);
    EXPECT_EQ(got.bytes_written, want.bytes_written);
  }
}

}  // namespace
