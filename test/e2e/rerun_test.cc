// The rerun promise on the simulated flash: a sealed update run again
// after it succeeded erases and writes nothing, also when an erase is
// followed by writes inside its range; and the preview, given the flash
// as a dump, predicts for each entry what the run does, entry after entry
// on the flash as the earlier ones leave it.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "flash_layout.h"
#include "flash_model.h"
#include "seal_preview.h"
#include "sim_runner.h"
#include "temp_dir.h"
#include "text_format.h"
#include "update_plan.h"

namespace {

using model_layout = std::vector<model_partition>;

// 16, 32 and 16 KiB with 4 KiB blocks, as the other cases use.
const model_layout kSmall = {{0x4000, 0x1000},
                             {0x8000, 0x1000},
                             {0x4000, 0x1000}};

std::string table_file(const std::string& name) {
  return std::string(E2E_TABLE_DIR) + "/" + name + ".bin";
}

std::string updater_file(const std::string& name) {
  return std::string(E2E_BIN_DIR) + "/fwupdate_" + name;
}

// The report's per-entry lines "blocks changed:... written:0x...".
std::vector<std::string> entry_work(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("blocks changed:", 0) == 0)
      lines.push_back(line);
  return lines;
}

// The same lines as the preview predicts them for a run on `flash`.
std::vector<std::string> predicted_work(
    const std::string& table_name,
    const std::string& proc_mtd,
    const std::vector<unsigned char>& flash) {
  std::string bytes;
  EXPECT_TRUE(read_file_text(table_file(table_name), &bytes));
  const image_table_view table{
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  flash_layout layout;
  std::string error;
  EXPECT_EQ(flash_layout_read(proc_mtd, &layout, &error), 0) << error;
  update_plan plan;
  plan_build(table, layout, &plan);
  const seal_status seal = seal_status_of(table);
  EXPECT_TRUE(seal.valid);
  std::vector<piece_prediction> pieces;
  EXPECT_EQ(predict_flash(table, layout, plan, seal, flash, &pieces, &error), 0)
      << error;
  std::vector<std::string> lines;
  size_t k = 0;
  for (const plan_entry& e : plan.entries) {
    piece_prediction sum{};
    for (const plan_piece& p : e.pieces) {
      if (p.status != kStatusOk || !p.erase_known || k >= pieces.size())
        continue;
      sum.blocks_changed += pieces[k].blocks_changed;
      sum.blocks_unchanged += pieces[k].blocks_unchanged;
      sum.bytes_erased += pieces[k].bytes_erased;
      sum.bytes_written += pieces[k++].bytes_written;
    }
    lines.push_back(format(
        "blocks changed:%u unchanged:%u, bytes erased:0x%08x written:0x%08x",
        sum.blocks_changed, sum.blocks_unchanged, sum.bytes_erased,
        sum.bytes_written));
  }
  return lines;
}

size_t device_changes(const sim_run& run) {
  size_t n = 0;
  for (const sim_op_line& op : run.ops)
    n += op.kind == "erase" || op.kind == "write" || op.kind == "seek";
  return n;
}

// From old data and from flash where only every other block is updated:
// the first run leaves a plain run's flash and does what the preview
// predicts; the rerun erases and writes nothing, as the preview predicts.
TEST(Rerun, SecondRunTouchesNothingAndThePreviewKnows) {
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string proc_mtd = dir.write("mtd.txt", sim_proc_mtd_text(kSmall));
  for (const char* name : {"sealed_erase_then_write", "sealed"}) {
    model_table table;
    ASSERT_TRUE(model_read_table(table_file(name), &table));
    const std::vector<unsigned char> old = model_old_flash(0x10000);
    std::vector<unsigned char> updated = old;
    for (const model_piece& piece : model_pieces(table, kSmall))
      model_apply(piece, table, kSmall, &updated);
    std::vector<unsigned char> partly = updated;
    for (size_t at = 0; at < partly.size(); at += 0x2000)
      std::copy_n(old.begin() + static_cast<long>(at), 0x1000,
                  partly.begin() + static_cast<long>(at));
    for (const auto& [start, before] :
         {std::pair{"old", old}, std::pair{"partly updated", partly}}) {
      SCOPED_TRACE(std::string(name) + " from " + start + " flash");
      sim_setup setup;
      setup.updater = updater_file(name);
      setup.dir = dir.path();
      setup.layout = kSmall;
      std::string error;
      sim_run first, second;
      ASSERT_TRUE(sim_run_updater(setup, before, "", &first, &error)) << error;
      EXPECT_EQ(first.exit_status, 0) << first.out;
      EXPECT_TRUE(first.flash == updated) << "not a plain run's flash";
      EXPECT_EQ(first.log.find("VIOLATION"), std::string::npos) << first.log;
      EXPECT_EQ(entry_work(first.out), predicted_work(name, proc_mtd, before));

      ASSERT_TRUE(sim_run_updater(setup, first.flash, "", &second, &error))
          << error;
      EXPECT_EQ(second.exit_status, 0) << second.out;
      EXPECT_EQ(device_changes(second), 0u) << second.log;
      EXPECT_TRUE(second.flash == updated);
      const std::vector<std::string> work = entry_work(second.out);
      EXPECT_EQ(work.size(), table.entries.size());
      for (const std::string& line : work)
        EXPECT_NE(line.find(" bytes erased:0x00000000 written:0x00000000"),
                  std::string::npos)
            << line;
      EXPECT_EQ(work, predicted_work(name, proc_mtd, first.flash));
    }
  }
}

}  // namespace
