// The preview against the real run: the reference updater, exactly as
// built, runs on the simulated flash (test/mtdsim), and the device calls
// it makes, grouped by each opening of a device, are the pieces that
// fwpreview prints for the same /proc/mtd, in the same order, up to and
// including a failing piece; the run ends with the status the preview
// announces and prints the failure line the preview quotes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "elf_section.h"
#include "file_bytes.h"
#include "flash_layout.h"
#include "plan_report.h"
#include "sim_runner.h"
#include "temp_dir.h"
#include "update_plan.h"

namespace {

struct layout_case {
  const char* name;
  std::vector<sim_layout_partition> parts;
  size_t pieces;    // device openings of the run, the failing one included
  int exit_status;  // of the run
};

// The reference table's entries: 0x1000..0x1fff, 0x80000..0xbffff,
// the kernel 0xc0000..0x3bffff, the file system 0x3c0000..0xa3ffff.
const layout_case kCases[] = {
    // 4 KiB blocks throughout. The kernel crosses mtd1 into mtd2; the file
    // system crosses mtd2, all of mtd3 and ends in mtd4, its data stopping
    // 0x49070 bytes into mtd4, well before the range does.
    {"crossing_4k",
     {{0x80000, 0x1000},
      {0x100000, 0x1000},
      {0x300000, 0x1000},
      {0x400000, 0x1000},
      {0x400000, 0x1000}},
     7,
     0},
    // A 4 KiB boot partition, the rest in 64 KiB blocks: the kernel ends
    // exactly at the end of mtd1; the file system crosses mtd2 and mtd3
    // into mtd4, its data ending in mtd3, so that its piece in mtd4 has no
    // data. Erases round the data up to whole 64 KiB blocks.
    {"crossing_64k",
     {{0x40000, 0x1000},
      {0x380000, 0x10000},
      {0x200000, 0x10000},
      {0x340000, 0x10000},
      {0x200000, 0x10000}},
     6,
     0},
    // mtd1 ends 0x1800 past a block boundary: the kernel's piece in mtd1
    // ends off a block boundary, after the first two entries were placed.
    {"misaligned_boundary",
     {{0x40000, 0x1000}, {0x81800, 0x1000}, {0x800000, 0x1000}},
     3,
     253},
};

void PrintTo(const layout_case& c, std::ostream* out) {
  *out << c.name;
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// The device calls of one piece, as comparable text: the device, then its
// erases and writes as start+length.
std::string session(const std::string& dev,
                    const std::string& erase,
                    const std::string& write) {
  std::string text = dev;
  if (!erase.empty())
    text += " erase " + erase;
  if (!write.empty())
    text += " write " + write;
  return text;
}

// Reads the plan back out of report_plan's text, as a user sees it: each
// piece line, the failure line, and the exit status of the result line.
struct report_reading {
  std::vector<std::string> sessions;
  std::string failure;
  int exit_status = -1;
};

report_reading read_report(const std::string& text) {
  report_reading r;
  std::istringstream in(text);
  bool in_plan = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "plan:") {
      in_plan = true;
    } else if (line.rfind("result: ", 0) == 0) {
      const size_t at = line.rfind("exit status ");
      if (at != std::string::npos)
        r.exit_status = std::atoi(line.c_str() + at + 12);
    } else if (in_plan && line.rfind("  /dev/", 0) == 0) {
      char dev[32], erase[16];
      unsigned start = 0, end = 0, data = 0;
      if (std::sscanf(line.c_str(), " %31s start %x end %x erase %15s data %x",
                      dev, &start, &end, erase, &data) != 5 ||
          std::strcmp(erase, "?") == 0) {
        r.sessions.push_back("unreadable: " + line);
        continue;
      }
      // "-": the piece fails its alignment check before any erase.
      const bool fails = std::strcmp(erase, "-") == 0;
      const uint32_t erase_length =
          fails ? 0 : static_cast<uint32_t>(std::strtoul(erase, nullptr, 16));
      r.sessions.push_back(
          session(dev, fails ? "" : hex(start) + "+" + hex(erase_length),
                  fails || data == 0 ? "" : hex(start) + "+" + hex(data)));
    } else if (in_plan && line.rfind("  ", 0) == 0) {
      r.failure = line.substr(2);
    }
  }
  return r;
}

// Reads the simulator's log as the same text: one entry from each open to
// its close. Anything besides a clean open, getinfo, erase, seek to the
// write's position, write of the whole count and close is appended to the
// entry, and remarks (VIOLATION, ...) go to *remarks.
std::vector<std::string> read_log(const std::string& text,
                                  std::vector<std::string>* remarks) {
  std::vector<std::string> sessions;
  std::string dev, erase, write, odd;
  bool open = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty())
      continue;
    if (std::isupper(static_cast<unsigned char>(line[0]))) {
      remarks->push_back(line);
      continue;
    }
    const size_t arrow = line.find(" -> ");
    const std::string call = line.substr(0, arrow);
    const std::string result =
        arrow == std::string::npos ? "" : line.substr(arrow + 4);
    char op[16] = "", path[32] = "";
    std::sscanf(call.c_str(), "%15s %31s", op, path);
    const std::string kind = op;
    if (kind == "open") {
      if (open)
        remarks->push_back("open before close: " + line);
      dev = path;
      erase.clear();
      write.clear();
      odd.clear();
      open = true;
      if (result.rfind("-1", 0) == 0)
        odd += " [" + line + "]";
      continue;
    }
    if (!open || dev != path) {
      remarks->push_back("call outside its open: " + line);
      continue;
    }
    unsigned a = 0, b = 0;
    const bool answered = kind == "getinfo" && result.rfind("0 ", 0) == 0;
    const bool sought =
        kind == "seek" &&
        std::sscanf(call.c_str(), "seek %*s offset=0x%x whence=SET", &a) == 1 &&
        result == hex(a);
    if (answered || sought)
      continue;
    if (kind == "erase" &&
        std::sscanf(call.c_str(), "erase %*s start=0x%x len=0x%x", &a, &b) ==
            2 &&
        result == "0") {
      erase += (erase.empty() ? "" : ",") + hex(a) + "+" + hex(b);
    } else if (kind == "write" &&
               std::sscanf(call.c_str(), "write %*s pos=0x%x len=0x%x", &a,
                           &b) == 2 &&
               result == std::to_string(b)) {
      write += (write.empty() ? "" : ",") + hex(a) + "+" + hex(b);
    } else if (kind == "close" && result == "0") {
      sessions.push_back(session(dev, erase, write) + odd);
      open = false;
    } else {
      odd += " [" + line + "]";
    }
  }
  if (open)
    sessions.push_back(session(dev, erase, write) + odd + " [never closed]");
  return sessions;
}

class PlanMatchesRun : public testing::TestWithParam<layout_case> {};

TEST_P(PlanMatchesRun, SameDeviceCallsAndStatus) {
  const layout_case& c = GetParam();
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string proc_mtd =
      dir.write("proc_mtd", sim_proc_mtd_text(c.parts));

  // The preview of the very executable that runs: its .image.table.
  std::vector<unsigned char> updater;
  std::string error;
  ASSERT_EQ(read_file_bytes(FWUPDATE_BIN, &updater, &error), 0) << error;
  size_t offset = 0, size = 0;
  ASSERT_EQ(elf_find_section(updater.data(), updater.size(), ".image.table",
                             &offset, &size, &error),
            0)
      << error;
  const image_table_view table{updater.data() + offset, size};
  flash_layout layout;
  ASSERT_EQ(flash_layout_read(proc_mtd, &layout, &error), 0) << error;
  update_plan plan;
  plan_build(table, layout, &plan);
  char* report_text = nullptr;
  size_t report_length = 0;
  FILE* report = open_memstream(&report_text, &report_length);
  ASSERT_NE(report, nullptr);
  report_plan(report, layout, plan);
  std::fclose(report);
  const std::string report_string(report_text, report_length);
  std::free(report_text);
  const report_reading preview = read_report(report_string);
  SCOPED_TRACE("preview:\n" + report_string);

  // The run, on flash of zeros, with the same listing as /proc/mtd.
  sim_setup setup;
  setup.updater = FWUPDATE_BIN;
  setup.dir = dir.path();
  setup.layout = c.parts;
  const std::vector<unsigned char> zeros(
      static_cast<size_t>(sim_flash_length(c.parts)));
  sim_run run;
  ASSERT_TRUE(sim_run_updater(setup, zeros, "", &run, &error)) << error;
  const int exit_status = run.exit_status;
  const std::string& out = run.out;
  std::vector<std::string> remarks;
  const std::vector<std::string> calls = read_log(run.log, &remarks);

  EXPECT_EQ(calls, preview.sessions);
  EXPECT_EQ(exit_status, preview.exit_status) << out << run.err;
  EXPECT_TRUE(remarks.empty()) << testing::PrintToString(remarks);
  if (preview.failure.empty())
    EXPECT_EQ(exit_status, 0);
  else
    EXPECT_NE(out.find("\n" + preview.failure + "\n"), std::string::npos)
        << preview.failure << "\nnot in\n"
        << out;
  // What the layout was made to show, so that agreement is not vacuous.
  EXPECT_EQ(calls.size(), c.pieces);
  EXPECT_EQ(exit_status, c.exit_status);
}

INSTANTIATE_TEST_SUITE_P(Layouts,
                         PlanMatchesRun,
                         testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<layout_case>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
