// board_check verify and verify-chip: what the guest recorded of a run
// (report, exit status, /proc/mtd, partition offsets, the flash) against
// the run worked out from the table and the layout alone.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_commands.h"
#include "expected_flash.h"
#include "file_text.h"
#include "flash_layout.h"
#include "seal_preview.h"
#include "table_seal.h"
#include "text_difference.h"
#include "text_format.h"
#include "update_plan.h"

namespace {

std::string expected_proc_mtd(const std::vector<board_partition>& parts,
                              uint32_t erase_size) {
  std::string text = "dev:    size   erasesize  name\n";
  char line[128];
  for (size_t n = 0; n < parts.size(); ++n) {
    std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"\n", n,
                  parts[n].size, erase_size, parts[n].name.c_str());
    text += line;
  }
  return text;
}

std::string expected_offsets(const std::vector<board_partition>& parts) {
  std::string text;
  char line[96];
  for (size_t n = 0; n < parts.size(); ++n) {
    std::snprintf(line, sizeof line, "mtd%zu %u %u\n", n, parts[n].start,
                  parts[n].size);
    text += line;
  }
  return text;
}

const char* state_name(unsigned char state) {
  return state == kWritten  ? "written"
         : state == kErased ? "erased"
                            : "untouched";
}

// One partition's bytes: from the chip's file when there is one,
// otherwise from the guest's dump RUN_DIR/mtdN. 0 or -1.
int read_partition(size_t n,
                   const board_partition& part,
                   const std::string& run_dir,
                   const std::string* chip,
                   std::string* out) {
  if (chip == nullptr)
    return read_file_text(run_dir + "/mtd" + std::to_string(n), out) ? 0 : -1;
  if (uint64_t{part.start} + part.size > chip->size())
    return -1;
  out->assign(*chip, part.start, part.size);
  return 0;
}

// Compares one partition's dump; prints its summary line and the first
// wrong byte. Returns the number of wrong bytes, or -1 without a dump.

long check_partition(size_t n,
                     const board_partition& part,
                     const expected_run& want,
                     const std::string& run_dir,
                     const std::string* chip) {
  uint64_t counts[3] = {0, 0, 0};
  for (uint32_t i = 0; i < part.size; ++i)
    ++counts[want.state[part.start + i]];
  std::string dump;
  long wrong = -1;
  size_t first = 0;
  if (read_partition(n, part, run_dir, chip, &dump) == 0 &&
      dump.size() == part.size) {
    wrong = 0;
    for (uint32_t i = 0; i < part.size; ++i) {
      if (static_cast<unsigned char>(dump[i]) != want.flash[part.start + i]) {
        if (wrong++ == 0)
          first = i;
      }
    }
  }
  std::printf("  mtd%zu %-8s 0x%08x..0x%08x  written %8" PRIu64
              "  erased %8" PRIu64 "  untouched %8" PRIu64 "  %s\n",
              n, part.name.c_str(), part.start, part.start + part.size,
              counts[kWritten], counts[kErased], counts[kUntouched],
              wrong == 0  ? "all match"
              : wrong < 0 ? "NO DUMP of the partition's size"
                          : "MISMATCH");
  if (wrong > 0) {
    const uint32_t a = part.start + static_cast<uint32_t>(first);
    std::printf(
        "    %ld bytes differ; first at 0x%08x (mtd%zu+0x%08zx, "
        "should be %s): expected 0x%02x, got 0x%02x\n",
        wrong, a, n, first, state_name(want.state[a]), want.flash[a],
        static_cast<unsigned char>(dump[first]));
  }
  return wrong;
}

// The chip past the last partition must still hold the old contents.
bool check_beyond(const std::vector<board_partition>& parts,
                  const std::string& chip) {
  const uint64_t from = uint64_t{parts.back().start} + parts.back().size;
  uint64_t wrong = 0, first = 0;
  for (uint64_t a = from; a < chip.size(); ++a) {
    if (static_cast<unsigned char>(chip[a]) !=
            old_flash_byte(static_cast<uint32_t>(a)) &&
        wrong++ == 0)
      first = a;
  }
  std::printf("  past the partitions 0x%08" PRIx64
              "..0x%08zx  untouched %8" PRIu64 "  %s\n",
              from, chip.size(), chip.size() - from,
              wrong == 0 ? "all match" : "MISMATCH");
  if (wrong != 0)
    std::printf("    %" PRIu64 " bytes differ; first at 0x%08" PRIx64 "\n",
                wrong, first);
  return wrong == 0;
}

// The report without the lines only a sealed table's run prints, which go
// to *sealed, each indented, for the summary.
std::string plain_report_lines(const std::string& report, std::string* sealed) {
  std::string plain;
  for (size_t at = 0; at < report.size();) {
    size_t end = report.find('\n', at);
    end = end == std::string::npos ? report.size() : end + 1;
    const std::string line = report.substr(at, end - at);
    if (line.starts_with("image table seal checked, sha256:") ||
        line.starts_with("image table binding checked:") ||
        line.starts_with("blocks changed:"))
      *sealed += "    " + line;
    else
      plain += line;
    at = end;
  }
  return plain;
}

// True when an entry of the table reaches a byte of `part`.
bool reached(const image_table_view& view, const board_partition& part) {
  const uint32_t table_size = image_table_size(view);
  for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
    const image_entry e = image_table_entry(view, p);
    if (e.flash_start_address < part.start + part.size &&
        part.start <= e.flash_end_address)
      return true;
  }
  return false;
}

// A sealed table that its updater refuses before any device on this
// layout (its binding, or an entry that cannot be placed; the preview's
// own rules): the expected run becomes the refusal, the flash untouched.
// The device tree is not known here, so a compatible string is not
// checked. -1 when the listing cannot be read.
int expect_sealed_refusal(const std::vector<unsigned char>& table,
                          const std::vector<board_partition>& parts,
                          uint32_t erase_size,
                          expected_run* want) {
  const image_table_view view{table.data(), table.size()};
  const seal_status seal = seal_status_of(view);
  if (!seal.present)
    return 0;
  const std::string listing = expected_proc_mtd(parts, erase_size);
  FILE* text = fmemopen(const_cast<char*>(listing.data()), listing.size(), "r");
  if (!text)
    return -1;
  flash_layout layout;
  std::string error;
  const int read = flash_layout_parse(text, &layout, &error);
  std::fclose(text);
  if (read != 0)
    return -1;
  update_plan plan;
  plan_build(view, layout, &plan);
  const bool ok_before = plan.table_ok;
  plan_apply_seal(view, layout, seal, {false, false, {}}, &plan);
  if (!ok_before)
    return 0;
  std::string problem = plan.table_problem;
  int exit_status = plan_exit_status(plan.status);
  if (plan.table_ok) {
    // Past the plan, every partition an entry reaches is opened for
    // writing before the first erase: the kernel refuses a read-only one.
    const board_partition* refused = nullptr;
    for (size_t k = parts.size(); k-- > 0;)
      if (parts[k].read_only && reached(view, parts[k]))
        refused = &parts[k];
    if (!refused)
      return 0;
    problem = format("Open '/dev/mtd%zu' error.",
                     static_cast<size_t>(refused - parts.data()));
    exit_status = 255;
  }
  want->report = format("image table size:0x%08x\n", image_table_size(view)) +
                 problem + "\nfwupdate end!\n";
  want->exit_status = exit_status;
  for (size_t a = 0; a < want->flash.size(); ++a) {
    want->flash[a] = old_flash_byte(static_cast<uint32_t>(a));
    want->state[a] = kUntouched;
  }
  return 0;
}

}  // namespace

int verify(const char* table_path,
           const char* erase_kib_text,
           const char* layout,
           const char* exit_text,
           const std::string& dir,
           const char* chip_path) {
  std::string table_bytes, problem;
  if (!read_file_text(table_path, &table_bytes)) {
    std::printf("cannot read the table %s\n", table_path);
    return 2;
  }
  std::vector<board_partition> parts;
  if (parse_layout(layout, &parts, &problem) != 0) {
    std::printf("%s\n", problem.c_str());
    return 2;
  }
  const uint32_t erase_size =
      static_cast<uint32_t>(std::strtoul(erase_kib_text, nullptr, 0) * 1024);
  const std::vector<unsigned char> table(table_bytes.begin(),
                                         table_bytes.end());
  expected_run want;
  if (expect_run(table, parts, erase_size, &want, &problem) != 0 ||
      expect_sealed_refusal(table, parts, erase_size, &want) != 0) {
    std::printf("%s\n", problem.c_str());
    return 2;
  }
  const bool any_read_only =
      std::any_of(parts.begin(), parts.end(),
                  [](const board_partition& p) { return p.read_only; });
  if (any_read_only && !seal_status_of({table.data(), table.size()}).present) {
    std::printf("read-only partitions are modelled for sealed tables only\n");
    return 2;
  }
  const int declared_exit = std::atoi(exit_text);
  if (want.exit_status != declared_exit) {
    std::printf(
        "  the table and layout give exit %d, the scenario says %d: "
        "fix the scenario\n",
        want.exit_status, declared_exit);
    return 2;
  }

  std::string chip;
  if (chip_path != nullptr &&
      (!read_file_text(chip_path, &chip) ||
       chip.size() < uint64_t{parts.back().start} + parts.back().size)) {
    std::printf(
        "  cannot read the chip's file %s, or it is smaller than "
        "the layout\n",
        chip_path);
    return 1;
  }
  bool ok = true;
  std::string text;
  if (read_file_text(dir + "/error", &text)) {
    std::printf("  the guest could not set up the scenario: %s", text.c_str());
    return 1;
  }
  if (!read_file_text(dir + "/proc_mtd", &text) ||
      text != expected_proc_mtd(parts, erase_size)) {
    show_text_difference("/proc/mtd", expected_proc_mtd(parts, erase_size),
                         text);
    ok = false;
  }
  if (!read_file_text(dir + "/offsets", &text) ||
      text != expected_offsets(parts)) {
    show_text_difference("partition offsets and sizes", expected_offsets(parts),
                         text);
    ok = false;
  }
  // A sealed table's report holds every line of the plain report and
  // lines of its own (the digest, each entry's blocks): those are shown,
  // the rest must match byte for byte.
  const bool sealed = table_seal_present(
      {reinterpret_cast<const unsigned char*>(table_bytes.data()),
       table_bytes.size()});
  std::string report, sealed_lines;
  const bool report_read = read_file_text(dir + "/report", &report);
  if (sealed)
    report = plain_report_lines(report, &sealed_lines);
  const bool report_ok = report_read && report == want.report;
  if (!report_ok) {
    show_text_difference("report", want.report, report);
    ok = false;
  }
  int got_exit = -1;
  if (read_file_text(dir + "/exit", &text) && !text.empty())
    got_exit = std::atoi(text.c_str());
  if (got_exit != want.exit_status)
    ok = false;
  std::printf("  report %s (%zu bytes%s); exit %d, expected %d\n",
              report_ok ? "matches" : "DIFFERS", want.report.size(),
              sealed ? " besides the seal's own lines" : "", got_exit,
              want.exit_status);
  std::fputs(sealed_lines.c_str(), stdout);
  for (size_t n = 0; n < parts.size(); ++n) {
    if (check_partition(n, parts[n], want, dir,
                        chip_path != nullptr ? &chip : nullptr) != 0)
      ok = false;
  }
  if (chip_path != nullptr && !check_beyond(parts, chip))
    ok = false;
  return ok ? 0 : 1;
}
