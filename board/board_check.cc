// Host side of the emulated board.
//
//   board_check pattern SIZE OUT
//     Writes the old flash contents for SIZE bytes of flash to OUT.
//   board_check verify TABLE ERASE_KIB LAYOUT EXIT RUN_DIR
//     Compares what the guest recorded in RUN_DIR (report, exit,
//     proc_mtd, offsets, mtd0, mtd1, ...) with the run worked out from
//     TABLE and the layout alone, byte for byte. EXIT is the exit status
//     the scenario is written for; the worked-out run must agree with it.
//     Prints a summary per partition. Exit status 0 when all matches.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "expected_flash.h"

namespace {

int read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return -1;
  out->assign(std::istreambuf_iterator<char>(in),
              std::istreambuf_iterator<char>());
  return in.bad() ? -1 : 0;
}

int write_pattern(const char* size_text, const char* path) {
  const unsigned long long size = std::strtoull(size_text, nullptr, 0);
  std::vector<char> bytes(size);
  for (unsigned long long a = 0; a < size; ++a)
    bytes[a] = static_cast<char>(old_flash_byte(static_cast<uint32_t>(a)));
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::printf("cannot write %s\n", path);
    return 2;
  }
  return 0;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos)
      nl = text.size() - 1;  // last line without newline
    lines.push_back(text.substr(from, nl + 1 - from));
    from = nl + 1;
  }
  return lines;
}

std::string shown(const std::vector<std::string>& lines, size_t i) {
  if (i >= lines.size())
    return "<no more lines>";
  std::string line = lines[i];
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  else
    line += "<no newline>";
  return "\"" + line + "\"";
}

// Prints the first line, 1-based, where two texts differ.
void show_text_difference(const char* what, const std::string& want,
                          const std::string& got) {
  const std::vector<std::string> a = split_lines(want), b = split_lines(got);
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    ++i;
  std::printf("  %s differs at line %zu:\n    expected: %s\n"
              "    got:      %s\n",
              what, i + 1, shown(a, i).c_str(), shown(b, i).c_str());
}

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
  return state == kWritten ? "written" : state == kErased ? "erased"
                                                          : "untouched";
}

// Compares one partition's dump; prints its summary line and the first
// wrong byte. Returns the number of wrong bytes, or -1 without a dump.
long check_partition(size_t n, const board_partition& part,
                     const expected_run& want, const std::string& run_dir) {
  uint64_t counts[3] = {0, 0, 0};
  for (uint32_t i = 0; i < part.size; ++i)
    ++counts[want.state[part.start + i]];
  std::string dump;
  const std::string path = run_dir + "/mtd" + std::to_string(n);
  long wrong = -1;
  size_t first = 0;
  if (read_file(path, &dump) == 0 && dump.size() == part.size) {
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
              wrong == 0 ? "all match"
              : wrong < 0 ? "NO DUMP of the partition's size"
                          : "MISMATCH");
  if (wrong > 0) {
    const uint32_t a = part.start + static_cast<uint32_t>(first);
    std::printf("    %ld bytes differ; first at 0x%08x (mtd%zu+0x%08zx, "
                "should be %s): expected 0x%02x, got 0x%02x\n",
                wrong, a, n, first, state_name(want.state[a]), want.flash[a],
                static_cast<unsigned char>(dump[first]));
  }
  return wrong;
}

int verify(const char* table_path, const char* erase_kib_text,
           const char* layout, const char* exit_text, const std::string& dir) {
  std::string table_bytes, problem;
  if (read_file(table_path, &table_bytes) != 0) {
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
  if (expect_run(table, parts, erase_size, &want, &problem) != 0) {
    std::printf("%s\n", problem.c_str());
    return 2;
  }
  const int declared_exit = std::atoi(exit_text);
  if (want.exit_status != declared_exit) {
    std::printf("  the table and layout give exit %d, the scenario says %d: "
                "fix the scenario\n", want.exit_status, declared_exit);
    return 2;
  }

  bool ok = true;
  std::string text;
  if (read_file(dir + "/error", &text) == 0) {
    std::printf("  the guest could not set up the scenario: %s", text.c_str());
    return 1;
  }
  if (read_file(dir + "/proc_mtd", &text) != 0 ||
      text != expected_proc_mtd(parts, erase_size)) {
    show_text_difference("/proc/mtd", expected_proc_mtd(parts, erase_size),
                         text);
    ok = false;
  }
  if (read_file(dir + "/offsets", &text) != 0 ||
      text != expected_offsets(parts)) {
    show_text_difference("partition offsets and sizes",
                         expected_offsets(parts), text);
    ok = false;
  }
  std::string report;
  const bool report_ok =
      read_file(dir + "/report", &report) == 0 && report == want.report;
  if (!report_ok) {
    show_text_difference("report", want.report, report);
    ok = false;
  }
  int got_exit = -1;
  if (read_file(dir + "/exit", &text) == 0 && !text.empty())
    got_exit = std::atoi(text.c_str());
  if (got_exit != want.exit_status)
    ok = false;
  std::printf("  report %s (%zu bytes); exit %d, expected %d\n",
              report_ok ? "matches" : "DIFFERS", want.report.size(), got_exit,
              want.exit_status);
  for (size_t n = 0; n < parts.size(); ++n) {
    if (check_partition(n, parts[n], want, dir) != 0)
      ok = false;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pattern" && argc == 4)
    return write_pattern(argv[2], argv[3]);
  if (mode == "verify" && argc == 7)
    return verify(argv[2], argv[3], argv[4], argv[5], argv[6]);
  std::printf("usage: board_check pattern SIZE OUT\n"
              "       board_check verify TABLE ERASE_KIB LAYOUT EXIT RUN_DIR\n");
  return 2;
}
