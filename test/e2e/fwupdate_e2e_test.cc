// The updaters as built, run against the simulated MTD platform: standard
// output byte for byte, exit status, the device calls and the flash left
// behind, for each case of the table below.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "flash_model.h"

extern char** environ;

namespace {

using layout = std::vector<model_partition>;

// 16, 32 and 16 KiB: [0, 0x4000), [0x4000, 0xc000), [0xc000, 0x10000).
const layout kSmall = {{0x4000, 0x1000}, {0x8000, 0x1000}, {0x4000, 0x1000}};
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
  const char* table;      // "reference" or the name of a test updater
  const layout* parts;
  const char* proc;       // kFromLayout, kNoProc, or the listing itself
  const char* faults;     // the simulator's faults file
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
    {"reference_4k", "reference", &kRef4k, kFromLayout, "", 0,
     4, "", true, kReferenceReport, -1, nullptr, nullptr, 0},
    {"reference_64k_misaligned", "reference", &kRef64k, kFromLayout, "", 253,
     1, "erase section (0x00001000, 0x00002000) don't align\n", true, nullptr,
     0, "align", nullptr, 0},
    {"basic", "basic", &kSmall, kFromLayout, "", 0,
     2, "", true, nullptr, -1, nullptr, nullptr, 0},
    {"listing_skips_labels", "basic", &kSmall,
     "dev:    size   erasesize  name\n"
     "mtd0: 00004000 00001000 \"boot\"\n"
     "mtd2: 00008000 00001000 \"kernel\"\n"
     "mtd7: 00004000 00001000 \"rootfs\"\n",
     "", 0, 2, "", true, nullptr, -1, nullptr, nullptr, 0},
    {"proc_mtd_missing", "basic", &kSmall, kNoProc, "", 255,
     -1, "Open file '/proc/mtd' failed.\nCreate MTD information failed!\n",
     false, nullptr, 0, nullptr, nullptr, 0},
    {"empty_listing", "basic", &kSmall, kHeader, "", 255,
     1, "Can't find the partition of image.\n", true, nullptr,
     0, nullptr, nullptr, 0},
    {"range_past_last_partition", "past_end", &kSmall, kFromLayout, "", 255,
     1, "Can't find the partition of image.\n", true, nullptr,
     -1, nullptr, nullptr, 0},
    {"open_fails", "basic", &kSmall, kFromLayout, "open @1 fail EACCES\n", 255,
     1, "Open '/dev/mtd0' error.\n", true, nullptr,
     0, "open", "-1 EACCES", 0},
    {"open_fails_after_leading_piece", "basic", &kSmall, kFromLayout,
     "open #2 fail ENODEV\n", 255,
     1, "Open '/dev/mtd1' error.\n", true, nullptr,
     1, "open", "-1 ENODEV", 0},
    {"geometry_fails", "basic", &kSmall, kFromLayout, "getinfo #1 fail\n", 254,
     1, "'/dev/mtd0' isn't a MTD Flash device\n", true, nullptr,
     0, "getinfo", "-1 ENOTTY", 0},
    {"erasesize_0", "basic", &kSmall, kFromLayout, "getinfo #3 erasesize0\n",
     254, 2, "'/dev/mtd2' isn't a MTD Flash device\n", true, nullptr,
     2, "getinfo", "0 size=0x00004000 erasesize=0x00000000", 0},
    {"erase_fails_in_leading_piece", "basic", &kSmall, kFromLayout,
     "erase #1 fail\n", 252,
     1, "erase error at 0x00002000 on /dev/mtd0\n", true, nullptr,
     0, "erase", "-1 EIO", 0},
    {"write_fails", "basic", &kSmall, kFromLayout, "write #1 fail\n", 250,
     1,
     "write error at 0x00002000 on /dev/mtd0, write returned -1, "
     "rw_size= 8192\n",
     true, nullptr, 0, "write", "-1 EIO", 0},
    {"short_write", "basic", &kSmall, kFromLayout, "write #2 short 256\n", 250,
     1,
     "write error at 0x00000000 on /dev/mtd1, write returned 256, "
     "rw_size= 2048\n",
     true, nullptr, 1, "write", "256", 256},
    {"seek_fails", "basic", &kSmall, kFromLayout, "seek #3 fail\n", 250,
     2,
     "write error at 0x00000000 on /dev/mtd2, write returned -1, "
     "rw_size= 4660\n",
     true, nullptr, 2, "seek", "-1 EINVAL", 0},
    // A power cut after the first piece: buffered output is lost with it.
    {"power_cut", "basic", &kSmall, kFromLayout, "close #1 cut\n", 99,
     -1, "", false, nullptr, 1, "cut", "CUT after operation 6", 0},
    {"table_size_0", "size0", &kSmall, kFromLayout, "", 0,
     0, "", true, nullptr, 0, nullptr, nullptr, 0},
    {"table_size_30", "size30", &kSmall, kFromLayout, "", 0,
     2, "", true, nullptr, -1, nullptr, nullptr, 0},
    {"erase_only_across_two", "erase_only", &kSmall, kFromLayout, "", 0,
     1, "", true, nullptr, -1, nullptr, nullptr, 0},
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
    {"refuses_size_over_range", "refuse_size", &kSmall, kFromLayout, "", 255,
     0,
     "Image table refused: index:0 size 0x00002001 is larger than its range "
     "of 0x00002000 bytes.\n",
     true, nullptr, 0, nullptr, nullptr, 0},
    {"refuses_end_below_start", "refuse_end_below", &kSmall, kFromLayout, "",
     255, 0,
     "Image table refused: index:0 flash end address 0x00003fff lies below "
     "flash start address 0x00004000.\n",
     true, nullptr, 0, nullptr, nullptr, 0},
    {"refuses_end_0xffffffff", "refuse_end_max", &kSmall, kFromLayout, "",
     255, 0,
     "Image table refused: index:0 flash end address 0xffffffff wraps past "
     "the last flash address.\n",
     true, nullptr, 0, nullptr, nullptr, 0},
};

void PrintTo(const e2e_case& c, std::ostream* out) { *out << c.name; }

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const void* data, size_t length) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data),
            static_cast<std::streamsize>(length));
  ASSERT_TRUE(out.good()) << path;
}

std::string hex_line(const char* format, uint64_t a, uint64_t b) {
  char line[96];
  std::snprintf(line, sizeof line, format, static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return line;
}

std::string listing_of(const layout& parts) {
  std::string text = kHeader;
  for (size_t n = 0; n < parts.size(); ++n) {
    char line[96];
    std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"part%zu\"\n", n,
                  parts[n].size, parts[n].erasesize, n);
    text += line;
  }
  return text;
}

std::string entry_report(const model_entry& e) {
  char text[256];
  std::snprintf(text, sizeof text,
                "reservations:0x%08x\noffset:0x%08x\nsize:0x%08x\n"
                "flash start address:0x%08x\nflash end address:0x%08x\n\n\n",
                e.reservations, e.offset, e.size, e.start, e.end);
  return text;
}

std::string expected_stdout(const e2e_case& c, const model_table& table) {
  if (c.literal)
    return c.literal;
  std::string text;
  if (c.reported >= 0) {
    text += hex_line("image table size:0x%08llx\n", table.table_size, 0);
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
std::vector<std::string> log_lines(const std::string& path) {
  std::istringstream in(read_all(path));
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

// Runs `program` with the simulator preloaded; stdout and stderr go to
// files in `dir`. The wait status, or -1.
int run_updater(const std::string& program, const std::string& dir) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 &&
        std::strncmp(*e, "MTDSIM_DIR=", 11) != 0)
      env_strings.push_back(*e);
  }
  env_strings.push_back(std::string("LD_PRELOAD=") + E2E_PRELOAD);
  env_strings.push_back("MTDSIM_DIR=" + dir);
  std::vector<char*> envp;
  for (std::string& s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string out = dir + "/stdout", err = dir + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program_copy = program;
  char* argv[] = {program_copy.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                  argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  return status;
}

class Fwupdate : public ::testing::TestWithParam<e2e_case> {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/fwupdate_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    for (const char* f :
         {"proc_mtd", "layout", "flash.bin", "faults", "log", "stdout",
          "stderr"})
      std::remove((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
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

  // The simulated platform: listing, layout, old flash, faults.
  std::string layout_text;
  uint64_t flash_length = 0;
  for (size_t n = 0; n < parts.size(); ++n) {
    layout_text += model_device(n) + hex_line(" 0x%08llx 0x%08llx", flash_length,
                                              parts[n].size) +
                   hex_line(" 0x%08llx\n", parts[n].erasesize, 0);
    flash_length += parts[n].size;
  }
  const std::vector<unsigned char> old_flash =
      model_old_flash(static_cast<size_t>(flash_length));
  if (c.proc != kNoProc) {
    const std::string proc = *c.proc ? c.proc : listing_of(parts);
    ASSERT_NO_FATAL_FAILURE(
        write_all(dir_ + "/proc_mtd", proc.data(), proc.size()));
  }
  ASSERT_NO_FATAL_FAILURE(
      write_all(dir_ + "/layout", layout_text.data(), layout_text.size()));
  ASSERT_NO_FATAL_FAILURE(
      write_all(dir_ + "/flash.bin", old_flash.data(), old_flash.size()));
  ASSERT_NO_FATAL_FAILURE(
      write_all(dir_ + "/faults", c.faults, std::strlen(c.faults)));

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

  const int status = run_updater(program, dir_);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
  EXPECT_EQ(read_all(dir_ + "/stdout"), expected_stdout(c, table));
  EXPECT_EQ(read_all(dir_ + "/stderr"), "");
  EXPECT_EQ(log_lines(dir_ + "/log"), want_log);

  const std::string flash = read_all(dir_ + "/flash.bin");
  ASSERT_EQ(flash.size(), want_flash.size());
  size_t first = flash.size(), differing = 0;
  for (size_t i = 0; i < flash.size(); ++i) {
    if (static_cast<unsigned char>(flash[i]) != want_flash[i] &&
        differing++ == 0)
      first = i;
  }
  EXPECT_EQ(differing, 0u)
      << "first at flash address " << std::hex << first << ": got 0x"
      << (first < flash.size() ? +static_cast<unsigned char>(flash[first]) : 0)
      << ", want 0x"
      << (first < flash.size() ? +want_flash[first] : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Fwupdate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<e2e_case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
