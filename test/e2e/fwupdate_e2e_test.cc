// The updaters as built, run against the simulated MTD platform: standard
// output byte for byte, exit status, the device calls and the flash left
// behind, for each case of the table below.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "flash_model.h"
#include "sim_runner.h"
#include "temp_dir.h"
#include "text_format.h"

namespace {

using layout = std::vector<model_partition>;

// 16, 32 and 16 KiB: [0, 0x4000), [0x4000, 0xc000), [0xc000, 0x10000).
const layout kSmall = {{0x4000, 0x1000}, {0x8000, 0x1000}, {0x4000, 0x1000}};
// One partition of two 96 KiB erase blocks: not a power of two.
const layout kOddBlocks = {{0x30000, 0x18000}};
// The same with 8 KiB erase blocks in mtd0.
const layout kSmall8k = {{0x4000, 0x2000}, {0x8000, 0x1000}, {0x4000, 0x1000}};
// The reference table's entries at 0xc0000 and 0x3c0000 each cross one or
// two partition boundaries here.
const layout kRef4k = {{0x40000, 0x1000},
                       {0xa0000, 0x1000},
                       {0x200000, 0x1000},
                       {0x400000, 0x1000},
                       {0x400000, 0x1000}};
const layout kRef64k = {{0x40000, 0x10000},
                        {0xa0000, 0x10000},
                        {0x200000, 0x10000},
                        {0x400000, 0x10000},
                        {0x400000, 0x10000}};

const char kFromLayout[] = "";  // a /proc/mtd listing of the layout
const char* const kNoProc = nullptr;
const char kHeader[] = "dev:    size   erasesize  name\n";

const char kReferenceReport[] =
    "image table size:0x00000050\n"
    "index:0\n"
    "reservations:0x12345678\n"
    "offset:0x00005e44\n"
    "size:0x00001000\n"
    "flash start address:0x00001000\n"
    "flash end address:0x00001fff\n"
    "\n\n"
    "index:20\n"
    "reservations:0x12345678\n"
    "offset:0x00006e44\n"
    "size:0x00000444\n"
    "flash start address:0x00080000\n"
    "flash end address:0x000bffff\n"
    "\n\n"
    "index:40\n"
    "reservations:0x12345678\n"
    "offset:0x00007288\n"
    "size:0x002e5774\n"
    "flash start address:0x000c0000\n"
    "flash end address:0x003bffff\n"
    "\n\n"
    "index:60\n"
    "reservations:0x12345678\n"
    "offset:0x002ec9fc\n"
    "size:0x00509070\n"
    "flash start address:0x003c0000\n"
    "flash end address:0x00a3ffff\n"
    "\n\n"
    "fwupdate end!\n";

struct e2e_case {
  const char* name;
  const char* table;  // "reference" or the name of a test updater
  const layout* parts;
  const char* proc;    // kFromLayout, kNoProc, or the listing itself
  const char* faults;  // the simulator's faults file
  int exit_status;
  // Standard output: the table size line (unless reported is -1), the
  // first `reported` entries' reports, `message`, then "fwupdate end!" if
  // `ends`; or `literal` when given.
  int reported;
  const char* message;
  bool ends;
  const char* literal;
  // Device calls and flash: the first `done` model pieces (-1: all) carried
  // out, then the next one failing at `fail_op` ("open", "getinfo",
  // "align", "erase", "seek", "write"), logged with `fail_result`, after
  // `short_bytes` bytes of a short write. "cut" appends `fail_result` as a
  // line of its own.
  int done;
  const char* fail_op;
  const char* fail_result;
  uint32_t short_bytes;
};

const e2e_case kCases[] = {
    {"reference_4k", "reference", &kRef4k, kFromLayout, "", 0, 4, "", true,
     kReferenceReport, -1, nullptr, nullptr, 0},
    {"reference_64k_misaligned", "reference", &kRef64k, kFromLayout, "", 253, 1,
     "erase section (0x00001000, 0x00002000) don't align\n", true, nullptr, 0,
     "align", nullptr, 0},
    {"basic", "basic", &kSmall, kFromLayout, "", 0, 2, "", true, nullptr, -1,
     nullptr, nullptr, 0},
    {"erase_size_not_a_power_of_2", "odd_erase_size", &kOddBlocks, kFromLayout,
     "", 0, 1, "", true, nullptr, -1, nullptr, nullptr, 0},
    {"start_misaligned", "start_misaligned", &kSmall8k, kFromLayout, "", 253, 1,
     "erase section (0x00001000, 0x00004000) don't align\n", true, nullptr, 0,
     "align", nullptr, 0},
    {"end_misaligned", "end_misaligned", &kSmall, kFromLayout, "", 253, 1,
     "erase section (0x00000000, 0x00002800) don't align\n", true, nullptr, 0,
     "align", nullptr, 0},
    // Each device is the one its line names: a listing that skips a
    // label is refused as the map is built, before any device.
    {"listing_skips_labels", "basic", &kSmall,
     "dev:    size   erasesize  name\n"
     "mtd0: 00004000 00001000 \"boot\"\n"
     "mtd2: 00008000 00001000 \"kernel\"\n"
     "mtd7: 00004000 00001000 \"rootfs\"\n",
     "", 255, -1,
     "/proc/mtd: line 3 is labelled 'mtd2:', not 'mtd1:'.\n"
     "Create MTD information failed!\n",
     false, nullptr, 0, nullptr, nullptr, 0},
    {"proc_mtd_missing", "basic", &kSmall, kNoProc, "", 255, -1,
     "Open file '/proc/mtd' failed.\nCreate MTD information failed!\n", false,
     nullptr, 0, nullptr, nullptr, 0},
    {"empty_listing", "basic", &kSmall, kHeader, "", 255, 1,
     "Can't find the partition of image.\n", true, nullptr, 0, nullptr, nullptr,
     0},
    {"range_past_last_partition", "past_end", &kSmall, kFromLayout, "", 255, 1,
     "Can't find the partition of image.\n", true, nullptr, -1, nullptr,
     nullptr, 0},
    {"open_fails", "basic", &kSmall, kFromLayout, "open @1 fail EACCES\n", 255,
     1, "Open '/dev/mtd0' error.\n", true, nullptr, 0, "open", "-1 EACCES", 0},
    {"open_fails_after_leading_piece", "basic", &kSmall, kFromLayout,
     "open #2 fail ENODEV\n", 255, 1, "Open '/dev/mtd1' error.\n", true,
     nullptr, 1, "open", "-1 ENODEV", 0},
    {"geometry_fails", "basic", &kSmall, kFromLayout, "getinfo #1 fail\n", 254,
     1, "'/dev/mtd0' isn't a MTD Flash device\n", true, nullptr, 0, "getinfo",
     "-1 ENOTTY", 0},
    {"erasesize_0", "basic", &kSmall, kFromLayout, "getinfo #3 erasesize0\n",
     254, 2, "'/dev/mtd2' isn't a MTD Flash device\n", true, nullptr, 2,
     "getinfo", "0 size=0x00004000 erasesize=0x00000000", 0},
    {"erase_fails_in_leading_piece", "basic", &kSmall, kFromLayout,
     "erase #1 fail\n", 252, 1, "erase error at 0x00002000 on /dev/mtd0\n",
     true, nullptr, 0, "erase", "-1 EIO", 0},
    {"write_fails", "basic", &kSmall, kFromLayout, "write #1 fail\n", 250, 1,
     "write error at 0x00002000 on /dev/mtd0, write returned -1, "
     "rw_size= 8192\n",
     true, nullptr, 0, "write", "-1 EIO", 0},
    {"short_write", "basic", &kSmall, kFromLayout, "write #2 short 256\n", 250,
     1,
     "write error at 0x00000000 on /dev/mtd1, write returned 256, "
     "rw_size= 2048\n",
     true, nullptr, 1, "write", "256", 256},
    {"seek_fails", "basic", &kSmall, kFromLayout, "seek #3 fail\n", 250, 2,
     "write error at 0x00000000 on /dev/mtd2, write returned -1, "
     "rw_size= 4660\n",
     true, nullptr, 2, "seek", "-1 EINVAL", 0},
    // A power cut after the first piece: the report up to that piece's
    // write had been sent out when the piece was done; nothing later.
    {"power_cut", "basic", &kSmall, kFromLayout, "close #1 cut\n", 99, 1, "",
     false, nullptr, 1, "cut", "CUT after operation 6", 0},
    {"table_size_0", "size0", &kSmall, kFromLayout, "", 0, 0, "", true, nullptr,
     0, nullptr, nullptr, 0},
    {"table_size_30", "size30", &kSmall, kFromLayout, "", 0, 2, "", true,
     nullptr, -1, nullptr, nullptr, 0},
    {"erase_only_across_two", "erase_only", &kSmall, kFromLayout, "", 0, 1, "",
     true, nullptr, -1, nullptr, nullptr, 0},
    {"data_ends_in_first_of_three", "three_parts", &kSmall, kFromLayout, "", 0,
     1, "", true, nullptr, -1, nullptr, nullptr, 0},
    {"refuses_table_size", "refuse_table_size", &kSmall, kFromLayout, "", 255,
     0,
     "Image table refused: index:500 lies outside the 512-byte table area "
     "(table size 0x00000208).\n",
     true, nullptr, 0, nullptr, nullptr, 0},
    {"refuses_data_past_payload", "refuse_payload", &kSmall, kFromLayout, "",
     255, 0,
     "Image table refused: index:20 data 0x00000f00 + 0x00000200 runs past "
     "the payload of 0x00001000 bytes.\n",
     true, nullptr, 0, nullptr, nullptr, 0},
    {"refuses_size_over_range", "refuse_size", &kSmall, kFromLayout, "", 255, 0,
     "Image table refused: index:0 size 0x00002001 is larger than its range "
     "of 0x00002000 bytes.\n",
     true, nullptr, 0, nullptr, nullptr, 0},
    {"refuses_end_below_start", "refuse_end_below", &kSmall, kFromLayout, "",
     255, 0,
     "Image table refused: index:0 flash end address 0x00003fff lies below "
     "flash start address 0x00004000.\n",
     true, nullptr, 0, nullptr, nullptr, 0},
    {"refuses_end_0xffffffff", "refuse_end_max", &kSmall, kFromLayout, "", 255,
     0,
     "Image table refused: index:0 flash end address 0xffffffff wraps past "
     "the last flash address.\n",
     true, nullptr, 0, nullptr, nullptr, 0},
};

void PrintTo(const e2e_case& c, std::ostream* out) {
  *out << c.name;
}

std::string entry_report(const model_entry& e) {
  return format(
      "reservations:0x%08x\noffset:0x%08x\nsize:0x%08x\n"
      "flash start address:0x%08x\nflash end address:0x%08x\n\n\n",
      e.reservations, e.offset, e.size, e.start, e.end);
}

std::string expected_stdout(const e2e_case& c, const model_table& table) {
  if (c.literal)
    return c.literal;
  std::string text;
  if (c.reported >= 0) {
    text += format("image table size:0x%08x\n", table.table_size);
    for (int k = 0; k < c.reported; ++k)
      text += "index:" + std::to_string(20 * k) + "\n" +
              entry_report(table.entries.at(static_cast<size_t>(k)));
  }
  text += c.message;
  if (c.ends)
    text += "fwupdate end!\n";
  return text;
}

// The failing piece's calls, up to the one that fails, then its close.
std::vector<std::string> failing_piece_log(const e2e_case& c,
                                           const model_piece& piece,
                                           const layout& parts) {
  const std::vector<std::string> full = model_piece_log(piece, parts);
  const std::string op = c.fail_op;
  std::vector<std::string> lines;
  for (const std::string& line : full) {
    const std::string kind = line.substr(0, line.find(' '));
    if (op == "align" && kind == "erase")
      break;
    if (kind == op) {
      lines.push_back(line.substr(0, line.find(" -> ") + 4) + c.fail_result);
      break;
    }
    lines.push_back(line);
  }
  if (op != "open")
    lines.push_back(full.back());  // close
  return lines;
}

// "open ... -> 5" becomes "open ... -> fd": descriptor numbers vary.
std::vector<std::string> log_lines(const std::string& log) {
  std::istringstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    const size_t arrow = line.rfind(" -> ");
    if (line.rfind("open ", 0) == 0 && arrow != std::string::npos &&
        line.find_first_not_of("0123456789", arrow + 4) == std::string::npos)
      line = line.substr(0, arrow + 4) + "fd";
    lines.push_back(line);
  }
  return lines;
}

class Fwupdate : public ::testing::TestWithParam<e2e_case> {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  temp_dir dir_;
};

TEST_P(Fwupdate, Run) {
  const e2e_case& c = GetParam();
  const layout& parts = *c.parts;
  const bool reference = std::string(c.table) == "reference";
  const std::string program =
      reference ? E2E_FWUPDATE
                : std::string(E2E_BIN_DIR) + "/fwupdate_" + c.table;
  const std::string table_path =
      reference ? E2E_REFERENCE_TABLE
                : std::string(E2E_TABLE_DIR) + "/" + c.table + ".bin";
  model_table table;
  ASSERT_TRUE(model_read_table(table_path, &table)) << table_path;

  // The simulated platform: listing, layout, old flash.
  sim_setup setup;
  setup.updater = program;
  setup.dir = dir_.path();
  setup.layout = parts;
  if (c.proc == kNoProc) {
    setup.listing = kSimListingMissing;
  } else if (*c.proc) {
    setup.listing = kSimListingGiven;
    setup.proc_mtd = c.proc;
  }
  const std::vector<unsigned char> old_flash =
      model_old_flash(static_cast<size_t>(sim_flash_length(parts)));

  // What the run should do, from the model.
  const std::vector<model_piece> pieces = model_pieces(table, parts);
  const size_t done = c.done < 0 ? pieces.size() : static_cast<size_t>(c.done);
  ASSERT_LE(done + (c.fail_op ? 1 : 0), pieces.size());
  std::vector<std::string> want_log;
  std::vector<unsigned char> want_flash = old_flash;
  for (size_t i = 0; i < done; ++i) {
    for (const std::string& line : model_piece_log(pieces[i], parts))
      want_log.push_back(line);
    model_apply(pieces[i], table, parts, &want_flash);
  }
  if (c.fail_op && std::string(c.fail_op) == "cut") {
    want_log.push_back(c.fail_result);
  } else if (c.fail_op) {
    for (const std::string& line : failing_piece_log(c, pieces[done], parts))
      want_log.push_back(line);
    const std::string op = c.fail_op;
    if (op == "seek" || op == "write")
      model_apply(pieces[done], table, parts, &want_flash, c.short_bytes);
  }

  sim_run run;
  std::string error;
  ASSERT_TRUE(sim_run_updater(setup, old_flash, c.faults, &run, &error))
      << error;
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << "wait status " << run.wait_status;
  EXPECT_EQ(run.exit_status, c.exit_status);
  EXPECT_EQ(run.out, expected_stdout(c, table));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(log_lines(run.log), want_log);

  const std::vector<unsigned char>& flash = run.flash;
  ASSERT_EQ(flash.size(), want_flash.size());
  size_t first = flash.size(), differing = 0;
  for (size_t i = 0; i < flash.size(); ++i) {
    if (flash[i] != want_flash[i] && differing++ == 0)
      first = i;
  }
  EXPECT_EQ(differing, 0u) << "first at flash address " << std::hex << first
                           << ": got 0x"
                           << (first < flash.size() ? +flash[first] : 0)
                           << ", want 0x"
                           << (first < flash.size() ? +want_flash[first] : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         Fwupdate,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<e2e_case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
