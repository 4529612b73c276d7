// The preview against the real run: the reference updater, exactly as
// built, runs on the simulated flash (test/mtdsim), and the device calls
// it makes, grouped by each opening of a device, are the pieces that
// fwpreview prints for the same /proc/mtd, in the same order, up to and
// including a failing piece; the run ends with the status the preview
// announces and prints the failure line the preview quotes. The same for
// sealed updaters, bound or not, whose refusals before any device the
// preview must foresee. And for A/B updaters, the slot written and the
// switch, confirmation or refusal: the same lines, entries and status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "elf_section.h"
#include "env_bytes.h"
#include "file_bytes.h"
#include "flash_layout.h"
#include "plan_report.h"
#include "seal_preview.h"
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

// The plan as fwpreview prints it.
std::string plan_text(const flash_layout& layout, const update_plan& plan) {
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  if (out == nullptr)
    return "open_memstream failed";
  report_plan(out, layout, plan);
  std::fclose(out);
  std::string result(text, length);
  std::free(text);
  return result;
}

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
    } else if (in_plan && line.rfind("Image table refused: ", 0) == 0) {
      r.failure = line;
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
                                  std::vector<std::string>* remarks,
                                  bool ignore_reads = false) {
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
    // A sealed run reads blocks before and after it writes them; the
    // plan shows only what is erased and written.
    if (answered || sought || (ignore_reads && kind == "read"))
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
  const std::string report_string = plan_text(layout, plan);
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

namespace {

// One partition of a sealed case: the device, and its /proc/mtd line.
struct listed_device {
  const char* name;
  uint32_t size;
  uint32_t erasesize;
  uint32_t listed_erasesize = kSameErasesize;  // what /proc/mtd says
  static constexpr uint32_t kSameErasesize = 0xffffffffu;
};

struct sealed_case {
  const char* name;
  const char* updater;  // bin/fwupdate_NAME of test/e2e
  std::vector<listed_device> devices;
  bool dt_present;
  std::vector<std::string> dt_strings;  // /proc/device-tree/compatible
  const char* faults;
  int exit_status;
  const char* line;  // a line the run prints
  bool refused;      // nothing may reach a device
  // The listing as a copy may differ from the kernel's lines (labels,
  // digits); none: as the kernel writes them.
  std::string (*edit)(std::string listing) = nullptr;
};

std::string replaced(std::string text, const char* from, const char* to) {
  const size_t at = text.find(from);
  if (at != std::string::npos)
    text.replace(at, std::strlen(from), to);
  return text;
}

// mtd1.. for mtd0..: a device registered before the chip and removed.
std::string renumbered(std::string listing) {
  for (const char* label : {"mtd3:", "mtd2:", "mtd1:", "mtd0:"}) {
    const std::string next = "mtd" + std::to_string(label[3] - '0' + 1) + ":";
    listing = replaced(listing, label, next.c_str());
  }
  return listing;
}

// mtd0, mtd1, mtd3, mtd4: a device between them removed.
std::string gapped(std::string listing) {
  return replaced(replaced(listing, "mtd3:", "mtd4:"), "mtd2:", "mtd3:");
}

// An erase size written with a leading zero more than the kernel writes.
std::string nine_digits(std::string listing) {
  return replaced(listing, "00001000 \"kernel", "000001000 \"kernel");
}

// A refusal names the device's first compatible string in full.
const std::string kLongRefusal =
    "Image table refused: compatible \"acme,board-2\" recorded, \"" +
    std::string(200, 'c') + "\" on this device.";

// A compatible list whose match lies past its first 512 bytes.
std::vector<std::string> long_list() {
  std::vector<std::string> list;
  for (int i = 0; i < 40; ++i)
    list.push_back("acme,board-" + std::to_string(100 + i));
  list.push_back("acme,board-2");
  return list;
}

// A compatible list longer than the updater reads, its match within the
// first 4096 bytes: refused whole, not cut.
std::vector<std::string> too_long_list() {
  std::vector<std::string> list = {"acme,board-2"};
  for (int i = 0; i < 300; ++i)
    list.push_back("acme,board-" + std::to_string(100 + i));
  return list;
}
const char kTooLongRefusal[] =
    "Image table refused: compatible \"acme,board-2\" recorded, a "
    "/proc/device-tree/compatible of more than 4096 bytes on this device.";

void PrintTo(const sealed_case& c, std::ostream* out) {
  *out << c.name;
}

// What bound_proc_mtd.txt lists; the bound tables record mtd0..mtd2.
const std::vector<listed_device> kRecorded = {{"boot", 0x4000, 0x1000},
                                              {"kernel", 0x8000, 0x1000},
                                              {"rootfs", 0x4000, 0x1000},
                                              {"spare", 0x4000, 0x1000}};
const std::vector<std::string> kBoard = {"acme,board-2"};
const char kBound[] =
    "image table binding checked: compatible "
    "\"acme,board-2\", mtd0..mtd2";

std::vector<listed_device> with(std::vector<listed_device> devices,
                                size_t k,
                                listed_device d) {
  devices[k] = d;
  return devices;
}

std::vector<listed_device> without(std::vector<listed_device> devices,
                                   size_t k) {
  devices.erase(devices.begin() + static_cast<long>(k));
  return devices;
}

// 70 partitions of 16 KiB with 4 KiB erase blocks, but 8 KiB in mtd64:
// past the 64 a binding may record.
std::vector<listed_device> seventy_with_mtd64_of_8k() {
  std::vector<listed_device> devices(70, {"part", 0x4000, 0x1000});
  devices[64].erasesize = 0x2000;
  return devices;
}

const sealed_case kSealedCases[] = {
    // The layout the bound table records, and each single change inside
    // the recorded part (mtd0..mtd2): refused, no device opened.
    {"as_recorded", "bound", kRecorded, true, kBoard, "", 0, kBound, false},
    // Each device is the one its line names: a listing numbered otherwise
    // is refused before any device, for plain tables too.
    {"renumbered_bound", "bound", kRecorded, true, kBoard, "", 255,
     "/proc/mtd: line 2 is labelled 'mtd1:', not 'mtd0:'.", true, renumbered},
    {"renumbered_plain",
     "mix",
     kRecorded,
     false,
     {},
     "",
     255,
     "/proc/mtd: line 2 is labelled 'mtd1:', not 'mtd0:'.",
     true,
     renumbered},
    {"gapped_bound", "bound", kRecorded, true, kBoard, "", 255,
     "/proc/mtd: line 4 is labelled 'mtd3:', not 'mtd2:'.", true, gapped},
    {"gapped_plain",
     "mix",
     kRecorded,
     false,
     {},
     "",
     255,
     "/proc/mtd: line 4 is labelled 'mtd3:', not 'mtd2:'.",
     true,
     gapped},
    // The preview and the run read a copy with the same reader.
    {"erasesize_nine_digits", "bound", kRecorded, true, kBoard, "", 0, kBound,
     false, nine_digits},
    {"compatible_past_512_bytes", "bound", kRecorded, true, long_list(), "", 0,
     kBound, false},
    // A list of exactly the 4096 bytes the updater reads, the match last.
    {"compatible_list_of_4096_bytes",
     "bound",
     kRecorded,
     true,
     {std::string(4096 - 13 - 1, 'c'), "acme,board-2"},
     "",
     0,
     kBound,
     false},
    // Every partition's erase size is checked before any device, also
    // those past the 64th: a half block in mtd64 is refused, not found
    // after mtd0 was erased and written.
    {"misaligned_in_mtd64",
     "past_64_sealed",
     seventy_with_mtd64_of_8k(),
     false,
     {},
     "",
     253,
     "Image table refused: index:20 /dev/mtd64 erase section (0x00001000, "
     "0x00002000) don't align.",
     true},
    {"compatible_longer_than_read", "bound", kRecorded, true, too_long_list(),
     "", 255, kTooLongRefusal, true},
    {"compatible_refused_in_full",
     "bound",
     kRecorded,
     true,
     {std::string(200, 'c')},
     "",
     255,
     kLongRefusal.c_str(),
     true},
    {"name_changed", "bound", with(kRecorded, 1, {"linux", 0x8000, 0x1000}),
     true, kBoard, "", 255,
     "Image table refused: mtd1 name \"kernel\" recorded, \"linux\" on this "
     "device.",
     true},
    {"size_changed", "bound", with(kRecorded, 2, {"rootfs", 0x8000, 0x1000}),
     true, kBoard, "", 255,
     "Image table refused: mtd2 \"rootfs\" size 0x00004000 recorded, "
     "0x00008000 on this device.",
     true},
    {"erasesize_changed", "bound", with(kRecorded, 0, {"boot", 0x4000, 0x2000}),
     true, kBoard, "", 255,
     "Image table refused: mtd0 \"boot\" erase size 0x00001000 recorded, "
     "0x00002000 on this device.",
     true},
    {"partition_removed", "bound", without(kRecorded, 1), true, kBoard, "", 255,
     "Image table refused: mtd1 name \"kernel\" recorded, \"rootfs\" on this "
     "device.",
     true},
    {"two_swapped",
     "bound",
     {{"boot", 0x4000, 0x1000},
      {"rootfs", 0x4000, 0x1000},
      {"kernel", 0x8000, 0x1000},
      {"spare", 0x4000, 0x1000}},
     true,
     kBoard,
     "",
     255,
     "Image table refused: mtd1 name \"kernel\" recorded, \"rootfs\" on this "
     "device.",
     true},
    {"recorded_missing", "bound", without(without(kRecorded, 3), 2), true,
     kBoard, "", 255,
     "Image table refused: mtd2 \"rootfs\" recorded, missing on this device.",
     true},
    // Past the last touched partition anything goes.
    {"after_last_changed", "bound",
     with(kRecorded, 3, {"data", 0x10000, 0x2000}), true, kBoard, "", 0, kBound,
     false},
    {"after_last_removed", "bound", without(kRecorded, 3), true, kBoard, "", 0,
     kBound, false},
    // The compatible string must be one of the list's strings, exactly.
    {"compatible_later",
     "bound",
     kRecorded,
     true,
     {"acme,board-2-rev3", "acme,board-2"},
     "",
     0,
     kBound,
     false},
    {"compatible_prefix",
     "bound",
     kRecorded,
     true,
     {"acme,board"},
     "",
     255,
     "Image table refused: compatible \"acme,board-2\" recorded, "
     "\"acme,board\" on this device.",
     true},
    {"compatible_longer",
     "bound",
     kRecorded,
     true,
     {"acme,board-2-rev3"},
     "",
     255,
     "Image table refused: compatible \"acme,board-2\" recorded, "
     "\"acme,board-2-rev3\" on this device.",
     true},
    {"compatible_absent",
     "bound",
     kRecorded,
     false,
     {},
     "",
     255,
     "Image table refused: compatible \"acme,board-2\" recorded, no "
     "/proc/device-tree/compatible on this device.",
     true},
    // Strings from the device reach the report escaped.
    {"name_escaped", "bound",
     with(kRecorded, 1, {"ker\x1b[2Jnel\"", 0x8000, 0x1000}), true, kBoard, "",
     255,
     "Image table refused: mtd1 name \"kernel\" recorded, "
     "\"ker\\x1b[2Jnel\\x22\" on this device.",
     true},
    {"compatible_escaped",
     "bound",
     kRecorded,
     true,
     {"acme\x1b]0;owned\x07"},
     "",
     255,
     "Image table refused: compatible \"acme,board-2\" recorded, "
     "\"acme\\x1b]0;owned\\x07\" on this device.",
     true},
    // Each half of the binding alone, the other half not looked at.
    {"layout_only",
     "bound_layout",
     kRecorded,
     false,
     {},
     "",
     0,
     "image table binding checked: mtd0..mtd2",
     false},
    {"compatible_only", "bound_compatible",
     with(kRecorded, 1, {"linux", 0x8000, 0x1000}), true, kBoard, "", 0,
     "image table binding checked: compatible \"acme,board-2\"", false},
    // An unbound sealed table: any names, no device tree.
    {"unbound",
     "sealed",
     with(kRecorded, 1, {"linux", 0x8000, 0x1000}),
     false,
     {},
     "",
     0,
     "image table seal checked, sha256:",
     false},
    // Nothing started that cannot finish: a sealed table is refused at
    // its first entry that would fail; plain, the earlier entries are
    // placed and the run stops where the entry fails.
    {"later_past_end_sealed",
     "later_past_end_sealed",
     without(kRecorded, 3),
     false,
     {},
     "",
     255,
     "Image table refused: index:20 no partition holds 0x00010000.",
     true},
    {"later_past_end_plain",
     "later_past_end",
     without(kRecorded, 3),
     false,
     {},
     "",
     255,
     "Can't find the partition of image.",
     false},
    {"later_misaligned_sealed",
     "later_misaligned_sealed",
     without(kRecorded, 3),
     false,
     {},
     "",
     253,
     "Image table refused: index:20 /dev/mtd1 erase section (0x00000800, "
     "0x00001000) don't align.",
     true},
    {"later_misaligned_plain",
     "later_misaligned",
     without(kRecorded, 3),
     false,
     {},
     "",
     253,
     "erase section (0x00000800, 0x00001000) don't align",
     false},
    // A chip listed whole (mtd0) and then by partition: the sealed table
    // reaches both and is refused; plain, every entry is placed as
    // specified.
    {"whole_and_partitions_sealed",
     "sealed",
     {{"spi0.0", 0x8000, 0x1000},
      {"boot", 0x4000, 0x1000},
      {"kernel", 0x4000, 0x1000}},
     false,
     {},
     "",
     255,
     "Image table refused: index:0 and index:40 reach /dev/mtd0 and its "
     "partitions.",
     true},
    {"whole_and_partitions_plain",
     "mix",
     {{"spi0.0", 0x8000, 0x1000},
      {"boot", 0x4000, 0x1000},
      {"kernel", 0x4000, 0x1000}},
     false,
     {},
     "",
     0,
     "fwupdate end!",
     false},
    // mtd2 lists an erase size of 0 and answers MEMGETINFO with one.
    {"erasesize0_sealed",
     "sealed",
     with(without(kRecorded, 3), 2, {"rootfs", 0x4000, 0x1000, 0}),
     false,
     {},
     "getinfo #4 erasesize0\n",
     254,
     "Image table refused: index:40 /dev/mtd2 has an erase size of 0.",
     true},
    {"erasesize0_plain",
     "mix",
     with(without(kRecorded, 3), 2, {"rootfs", 0x4000, 0x1000, 0}),
     false,
     {},
     "getinfo #4 erasesize0\n",
     254,
     "'/dev/mtd2' isn't a MTD Flash device",
     false},
};

std::string listing_of(const std::vector<listed_device>& devices) {
  std::string text = "dev:    size   erasesize  name\n";
  for (size_t k = 0; k < devices.size(); ++k) {
    const listed_device& d = devices[k];
    char line[128];
    std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"\n", k, d.size,
                  d.listed_erasesize == listed_device::kSameErasesize
                      ? d.erasesize
                      : d.listed_erasesize,
                  d.name);
    text += line;
  }
  return text;
}

class SealedPlanMatchesRun : public testing::TestWithParam<sealed_case> {};

TEST_P(SealedPlanMatchesRun, SameRefusalOrDeviceCalls) {
  const sealed_case& c = GetParam();
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string listing =
      c.edit ? c.edit(listing_of(c.devices)) : listing_of(c.devices);
  const std::string proc_mtd = dir.write("proc_mtd_copy", listing);
  std::string dt;
  for (const std::string& s : c.dt_strings)
    dt += s + std::string(1, '\0');
  const std::string updater =
      std::string(E2E_BIN_DIR) + "/fwupdate_" + c.updater;

  // The preview: the updater's table, the listing, the device tree.
  std::vector<unsigned char> bytes;
  std::string error;
  ASSERT_EQ(read_file_bytes(updater, &bytes, &error), 0) << error;
  size_t offset = 0, size = 0;
  ASSERT_EQ(elf_find_section(bytes.data(), bytes.size(), ".image.table",
                             &offset, &size, &error),
            0)
      << error;
  const image_table_view table{bytes.data() + offset, size};
  flash_layout layout;
  const int listing_read = flash_layout_read(proc_mtd, &layout, &error);
  ASSERT_TRUE(listing_read == 0 || listing_read == kLayoutRefused) << error;
  update_plan plan;
  plan_build(table, layout, &plan);
  plan_apply_seal(table, layout, seal_status_of(table),
                  {true, c.dt_present, {dt.begin(), dt.end()}}, &plan);
  const std::string report_string = plan_text(layout, plan);
  report_reading preview = read_report(report_string);
  if (listing_read == kLayoutRefused) {
    // The listing is refused before the table: fwpreview's lines.
    preview = {};
    preview.exit_status = 255;
    preview.failure = "/proc/mtd: " + error.substr(proc_mtd.size() + 2) + ".";
  }
  SCOPED_TRACE("preview:\n" + report_string);

  // The run on flash of zeros.
  sim_setup setup;
  setup.updater = updater;
  setup.dir = dir.path();
  for (const listed_device& d : c.devices)
    setup.layout.push_back({d.size, d.erasesize});
  setup.listing = kSimListingGiven;
  setup.proc_mtd = listing;
  setup.dt_compatible_present = c.dt_present;
  setup.dt_compatible = dt;
  const std::vector<unsigned char> zeros(
      static_cast<size_t>(sim_flash_length(setup.layout)));
  sim_run run;
  ASSERT_TRUE(sim_run_updater(setup, zeros, c.faults, &run, &error)) << error;
  std::vector<std::string> remarks;
  std::vector<std::string> calls = read_log(run.log, &remarks, true);
  // Before its first erase a sealed run opens each device of its plan and
  // only asks its geometry: one such session per device, in map order.
  std::vector<std::string> planned;
  for (const std::string& s : preview.sessions) {
    const std::string dev = s.substr(0, s.find(' '));
    if (std::find(planned.begin(), planned.end(), dev) == planned.end())
      planned.push_back(dev);
  }
  std::sort(planned.begin(), planned.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() != b.size() ? a.size() < b.size() : a < b;
            });
  const bool sealed =
      run.out.find("image table seal checked") != std::string::npos;
  if (sealed && !c.refused) {
    ASSERT_GE(calls.size(), planned.size()) << run.log;
    const auto checks = calls.begin() + static_cast<long>(planned.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), checks), planned);
    calls.erase(calls.begin(), checks);
  }

  EXPECT_EQ(calls, preview.sessions);
  EXPECT_EQ(run.exit_status, preview.exit_status) << run.out << run.err;
  EXPECT_TRUE(remarks.empty()) << testing::PrintToString(remarks);
  if (!preview.failure.empty()) {
    EXPECT_NE(("\n" + run.out).find("\n" + preview.failure + "\n"),
              std::string::npos)
        << preview.failure << "\nnot in\n"
        << run.out;
  }
  // What the case was made to show, so that agreement is not vacuous.
  EXPECT_EQ(run.exit_status, c.exit_status) << run.out;
  EXPECT_NE(run.out.find(c.line), std::string::npos) << c.line << "\nnot in\n"
                                                     << run.out;
  if (c.refused) {
    EXPECT_EQ(preview.failure, c.line);
    EXPECT_TRUE(run.log.empty()) << run.log;
    EXPECT_TRUE(run.flash == zeros) << "the flash was changed";
  } else {
    EXPECT_FALSE(calls.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Sealed,
                         SealedPlanMatchesRun,
                         testing::ValuesIn(kSealedCases),
                         [](const testing::TestParamInfo<sealed_case>& p) {
                           return std::string(p.param.name);
                         });

// fwpreview as built reads a copy of the device's compatible list as far
// as the updater reads it: a match past the first 512 bytes is found, a
// list longer than 4096 bytes is refused as the run refuses it.
TEST(PreviewProgram, ReadsTheCompatibleCopyAsFarAsTheUpdater) {
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string listing = dir.write("mtd.txt", listing_of(kRecorded));
  const struct {
    std::vector<std::string> list;
    std::string line;
    int exit_status;  // 1: the run would fail
  } cases[] = {
      {long_list(), "result: fwupdate places every entry, exit status 0", 0},
      {too_long_list(), kTooLongRefusal, 1},
  };
  for (const auto& c : cases) {
    std::string dt;
    for (const std::string& s : c.list)
      dt += s + std::string(1, '\0');
    ASSERT_GT(dt.size(), 512u);
    const std::string copy = dir.write("compatible", dt);
    const std::string out = dir.file("out");
    const std::string command = std::string(FWPREVIEW) + " --proc-mtd '" +
                                listing + "' --compatible '" + copy + "' '" +
                                E2E_BIN_DIR + "/fwupdate_bound' > '" + out +
                                "' 2>&1";
    const int status = std::system(command.c_str());
    std::vector<unsigned char> bytes;
    std::string error;
    ASSERT_EQ(read_file_bytes(out, &bytes, &error), 0) << error;
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

}  // namespace

namespace {

// The A/B updaters of test/e2e: mtd0 holds the environment's copies,
// mtd1 slot a, mtd2 slot b.
const std::vector<sim_layout_partition> kAbLayout = {{0x4000, 0x1000},
                                                     {0x8000, 0x1000},
                                                     {0x8000, 0x1000}};
constexpr uint32_t kAbEnvAt[2] = {0x2000, 0x3000};
constexpr uint32_t kAbEnvSize = 0x1000;
constexpr uint32_t kAbSlotB = 0xc000;

struct ab_case {
  const char* name;
  const char* updater;  // bin/fwupdate_NAME of test/e2e
  // The environment's copies: their variables ("name=value" each) and
  // flags; an empty list: the copy is erased flash.
  std::vector<std::string> vars[2];
  uint8_t flags[2];
  // Runs of the same updater, from these slots, before the one compared.
  std::string runs_before;
  char running;
  int exit_status;
  const char* line;  // a line the run prints
  // The environment given as two dumped copies rather than in the flash
  // dump.
  bool env_copies = false;
  bool slot_b_damaged = false;  // a byte of slot b changed before the run
  // After the runs before, the bootloader went back from the slot they
  // switched to: copy 1 saved with fwslot=a, not on trial, their fwtrial.
  bool gone_back = false;
};

const std::vector<std::string> kBootA = {"bootcmd=run boot_slot", "bootlimit=3",
                                         "fwslot=a"};
const std::vector<std::string> kBootB = {"bootcmd=run boot_slot", "bootlimit=3",
                                         "fwslot=b"};
const std::vector<std::string> kOld = {"fwslot=a", "stale=1"};

void PrintTo(const ab_case& c, std::ostream* out) {
  *out << c.name;
}

const ab_case kAbCases[] = {
    // Each running slot writes the other, then switches.
    {"running_a",
     "ab",
     {kBootA, kOld},
     {1, 0},
     "",
     'a',
     0,
     "boot switched to slot b: environment copy 2 written"},
    {"running_b",
     "ab",
     {kBootB, kOld},
     {1, 0},
     "",
     'b',
     0,
     "boot switched to slot a: environment copy 2 written"},
    // The same with the copies dumped apart from the flash.
    {"running_a_copies_dumped",
     "ab",
     {kBootA, kOld},
     {1, 0},
     "",
     'a',
     0,
     "boot switched to slot b: environment copy 2 written",
     true},
    // Run again from the new slot: confirmed; a third run changes nothing.
    {"confirmation",
     "ab",
     {kBootA, kOld},
     {1, 0},
     "a",
     'b',
     0,
     "slot b confirmed: environment copy 1 written"},
    {"confirmed_already",
     "ab",
     {kBootA, kOld},
     {1, 0},
     "ab",
     'b',
     0,
     "slot b confirmed: environment unchanged"},
    // The switch done and not yet booted: the run from slot a finds slot b
    // whole and switches again, writing nothing.
    {"switch_pending_slot_whole",
     "ab",
     {kBootA, kOld},
     {1, 0},
     "a",
     'a',
     0,
     "boot switched to slot b: environment unchanged"},
    // A switch to slot b set by hand while slot b does not hold the
    // update: the boot is set back first.
    {"switch_pending_set_back",
     "ab",
     {{"bootlimit=3", "fwslot=b", "upgrade_available=1"}, kOld},
     {1, 0},
     "",
     'a',
     0,
     "boot set back to slot a: environment copy 2 written"},
    // The switch pending and slot b damaged since: set back, written.
    {"switch_pending_slot_damaged",
     "ab",
     {kBootA, kOld},
     {1, 0},
     "a",
     'a',
     0,
     "boot set back to slot a: environment copy 1 written",
     false,
     true},
    {"on_trial",
     "ab",
     {{"fwslot=a", "upgrade_available=1", "bootcount=1"}, kOld},
     {1, 0},
     "",
     'a',
     255,
     "slot a is on trial and does not hold this update: confirm it, or go "
     "back to slot b; nothing written"},
    {"older_release",
     "ab_release3",
     {{"fwslot=a", "fwrelease=5"}, kOld},
     {1, 0},
     "",
     'a',
     255,
     "release 3 is older than the confirmed release 5: say 'option "
     "downgrade on' in the manifest to allow it; nothing written"},
    {"older_release_allowed",
     "ab_release3_downgrade",
     {{"fwslot=a", "fwrelease=5"}, kOld},
     {1, 0},
     "",
     'a',
     0,
     "slot a running, slot b to be written"},
    // The release is recorded with the confirmation.
    {"confirmation_with_release",
     "ab_release5",
     {kBootA, kOld},
     {1, 0},
     "a",
     'b',
     0,
     "slot b confirmed: environment copy 1 written"},
    // The environment's refusals.
    {"neither_copy_valid",
     "ab",
     {{}, {}},
     {0xff, 0xff},
     "",
     'a',
     255,
     "environment: neither copy is valid; nothing written"},
    {"entry_misread",
     "ab",
     {{"fwslot=a", " bootcmd=reset"}, kOld},
     {1, 0},
     "",
     'a',
     255,
     "environment: copy 1 has an entry the bootloader reads otherwise at "
     "0x0000000e (a leading blank, no '=' or an empty name); nothing "
     "written"},
    {"fwslot_neither",
     "ab",
     {{"fwslot=c"}, kOld},
     {1, 0},
     "",
     'a',
     255,
     "environment: fwslot names neither slot; set it to the running slot "
     "(a); nothing written"},
    {"flags_unplaced",
     "ab_nor",
     {kBootA, kOld},
     {7, 9},
     "",
     'a',
     255,
     "environment: the copies' flags 0x07 and 0x09 are not the bootloader's "
     "active (1) and obsolete (0); nothing written"},
    // Parallel-NOR flags: the new copy active, the old one obsolete.
    {"active_obsolete",
     "ab_nor",
     {kBootA, kOld},
     {1, 0},
     "",
     'a',
     0,
     "boot switched to slot b: environment copy 2 written"},
    // An update the boot went back from is not armed again, unless its
    // seal allows it.
    {"gone_back_from",
     "ab",
     {kBootA, kOld},
     {1, 0},
     "a",
     'a',
     255,
     "this update was not confirmed on slot b and the boot went back to "
     "slot a: say 'option retry on' in the manifest to arm it again; "
     "nothing written",
     false,
     false,
     true},
    {"gone_back_from_retry",
     "ab_retry",
     {kBootA, kOld},
     {1, 0},
     "a",
     'a',
     0,
     "slot a running, slot b to be written",
     false,
     false,
     true},
};

// The flash of a case: old images in both slots, the copies as given.
std::vector<unsigned char> ab_flash(const ab_case& c) {
  std::vector<unsigned char> flash(
      static_cast<size_t>(sim_flash_length(kAbLayout)), 0xff);
  for (uint32_t at = 0x4000; at < flash.size(); ++at)
    flash[at] = static_cast<unsigned char>("old image "[at % 10]);
  for (int k = 0; k < 2; ++k) {
    if (c.vars[k].empty())
      continue;
    std::string data;
    for (const std::string& v : c.vars[k])
      data += v + '\0';
    const std::vector<unsigned char> copy =
        env_copy_bytes(kAbEnvSize, data, c.flags[k]);
    std::copy(copy.begin(), copy.end(), flash.begin() + kAbEnvAt[k]);
  }
  return flash;
}

// The lines of `text` that the updater's A/B decision prints, and its
// entries' "index:N" (the preview's "index:N write ..." cut there), in
// order, from the line after `after` on.
std::vector<std::string> ab_lines(const std::string& text,
                                  const std::string& after) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool on = false;
  for (std::string line; std::getline(in, line);) {
    if (!on) {
      on = line.rfind(after, 0) == 0;
      continue;
    }
    if (line.rfind("index:", 0) == 0)
      lines.push_back(line.substr(0, line.find(' ')));
    for (const char* start :
         {"slot ", "boot ", "environment", "release ", "this update"})
      if (line.rfind(start, 0) == 0)
        lines.push_back(line);
  }
  return lines;
}

class AbPlanMatchesRun : public testing::TestWithParam<ab_case> {};

TEST_P(AbPlanMatchesRun, SameLinesEntriesAndStatus) {
  const ab_case& c = GetParam();
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string error;
  sim_setup setup;
  setup.updater = std::string(E2E_BIN_DIR) + "/fwupdate_" + c.updater;
  setup.dir = dir.path();
  setup.layout = kAbLayout;
  setup.cmdline_present = true;
  std::vector<unsigned char> flash = ab_flash(c);
  for (const char slot : c.runs_before) {
    setup.cmdline = std::string("console=ttyS0 fwslot=") + slot;
    sim_run before;
    ASSERT_TRUE(sim_run_updater(setup, flash, "", &before, &error)) << error;
    ASSERT_EQ(before.exit_status, 0) << before.out;
    flash = before.flash;
    const std::string sealed = "image table seal checked, sha256:";
    const size_t mark = before.out.find(sealed);
    ASSERT_TRUE(!c.gone_back || mark != std::string::npos) << before.out;
    if (c.gone_back) {
      std::string data;
      for (const std::string& v : std::vector<std::string>{
               "bootcmd=run boot_slot", "bootlimit=3", "fwslot=a",
               "fwtrial=" + before.out.substr(mark + sealed.size(), 16),
               "upgrade_available=0"})
        data += v + '\0';
      const std::vector<unsigned char> copy =
          env_copy_bytes(kAbEnvSize, data, 3);
      std::copy(copy.begin(), copy.end(), flash.begin() + kAbEnvAt[0]);
    }
  }
  if (c.slot_b_damaged)
    flash[kAbSlotB + 0x100] ^= 0x55;

  // The preview as built, of the same flash and the running slot.
  const std::string proc_mtd =
      dir.write("mtd.txt", sim_proc_mtd_text(kAbLayout));
  std::string command = std::string(FWPREVIEW) + " --proc-mtd '" + proc_mtd +
                        "' --running " + c.running + " --flash-image '" +
                        dir.write("flash.bin", {flash.begin(), flash.end()}) +
                        "'";
  for (int k = 0; c.env_copies && k < 2; ++k)
    command += " --env-copy '" +
               dir.write("copy" + std::to_string(k),
                         {flash.begin() + kAbEnvAt[k],
                          flash.begin() + kAbEnvAt[k] + kAbEnvSize}) +
               "'";
  const std::string out = dir.file("preview.txt");
  const int status = std::system(
      (command + " '" + setup.updater + "' > '" + out + "' 2>&1").c_str());
  std::vector<unsigned char> bytes;
  ASSERT_EQ(read_file_bytes(out, &bytes, &error), 0) << error;
  const std::string preview(bytes.begin(), bytes.end());
  SCOPED_TRACE("preview:\n" + preview);
  ASSERT_TRUE(WIFEXITED(status));
  const report_reading reading = read_report(preview);

  setup.cmdline = std::string("console=ttyS0 fwslot=") + c.running;
  sim_run run;
  ASSERT_TRUE(sim_run_updater(setup, flash, "", &run, &error)) << error;

  const std::vector<std::string> said = ab_lines(preview, "plan:");
  EXPECT_EQ(said, ab_lines(run.out, "image table seal checked")) << run.out;
  EXPECT_FALSE(said.empty());
  EXPECT_EQ(reading.exit_status, run.exit_status) << run.out;
  EXPECT_EQ(WEXITSTATUS(status), run.exit_status == 0 ? 0 : 1);
  EXPECT_EQ(preview.find("note:"), std::string::npos);
  // What the case was made to show, so that agreement is not vacuous.
  EXPECT_EQ(run.exit_status, c.exit_status) << run.out;
  EXPECT_NE(run.out.find(std::string("\n") + c.line + "\n"), std::string::npos)
      << c.line << "\nnot in\n"
      << run.out;
}

INSTANTIATE_TEST_SUITE_P(Ab,
                         AbPlanMatchesRun,
                         testing::ValuesIn(kAbCases),
                         [](const testing::TestParamInfo<ab_case>& p) {
                           return std::string(p.param.name);
                         });

// Without dumps the preview says in one line each what it assumes, and
// which of the updater's lines it cannot complete; with the copies alone
// their refusals are found and only the slots' contents are assumed.
TEST(PreviewProgram, AbWithoutDumpsSaysWhatItAssumes) {
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string proc_mtd =
      dir.write("mtd.txt", sim_proc_mtd_text(kAbLayout));
  std::string trial;
  for (const char* v : {"fwslot=a", "upgrade_available=1"})
    trial += std::string(v) + '\0';
  const std::vector<unsigned char> copy = env_copy_bytes(kAbEnvSize, trial, 1);
  const std::string dumped = dir.write("copy", {copy.begin(), copy.end()});
  const struct {
    std::string args;
    std::vector<std::string> lines;
    int exit_status;
  } cases[] = {
      {"",
       {"note: the environment's copies are not given (--env-copy, or "
        "--flash-image): assumed fwslot=a, not on trial, no confirmed "
        "release; its refusals and the copy written are not known",
        "note: the flash is not given (--flash-image): assumed slot a "
        "running does not hold this update",
        "slot a running, slot b to be written",
        "boot switched to slot b: environment copy N written (N: the copy "
        "that is not current; the copies are not given)",
        "result: fwupdate places every entry, exit status 0"},
       0},
      {" --env-copy '" + dumped + "' --env-copy '" + dumped + "'",
       {"note: the flash is not given (--flash-image): assumed slot a "
        "running does not hold this update",
        "slot a is on trial and does not hold this update: confirm it, or go "
        "back to slot b; nothing written",
        "result: fwupdate refuses the update before any erase, status -1, "
        "exit status 255"},
       1},
  };
  for (const auto& c : cases) {
    const std::string out = dir.file("out");
    const std::string command =
        std::string(FWPREVIEW) + " --proc-mtd '" + proc_mtd + "' --running a" +
        c.args + " '" + E2E_BIN_DIR + "/fwupdate_ab' > '" + out + "' 2>&1";
    const int status = std::system(command.c_str());
    std::vector<unsigned char> bytes;
    std::string error;
    ASSERT_EQ(read_file_bytes(out, &bytes, &error), 0) << error;
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << text;
    std::string expected = "plan:\n";
    for (const std::string& line : c.lines)
      expected += line + "\n";
    // The lines in order, the target's entries between them.
    std::string said;
    std::istringstream in(text.substr(text.find("plan:\n")));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("index:", 0) != 0 && line.rfind("  /dev/", 0) != 0)
        said += line + "\n";
    EXPECT_EQ(said, expected) << text;
  }
}

}  // namespace
