// Host side of the emulated board.
//
//   board_check pattern SIZE OUT
//     Writes the old flash contents for SIZE bytes of flash to OUT.
//   board_check noise SIZE SEED OUT
//     Writes SIZE bytes of noise, a sequence of its own for each SEED, to
//     OUT: data for a generated update's files.
//   board_check verify TABLE ERASE_KIB LAYOUT EXIT RUN_DIR
//     Compares what the guest recorded in RUN_DIR (report, exit,
//     proc_mtd, offsets, mtd0, mtd1, ...) with the run worked out from
//     TABLE and the layout alone, byte for byte. EXIT is the exit status
//     the scenario is written for; the worked-out run must agree with it.
//     Prints a summary per partition. Exit status 0 when all matches.
//   board_check pieces TABLE ERASE_SIZE LAYOUT
//     Prints the device calls the updater makes for TABLE on the layout,
//     one piece a line: /dev/mtdN START_OFF ERASE_LEN DATA_OFF LEN
//     (decimal; DATA_OFF is relative to the payload), worked out by the
//     oracle. Exit status 0, or 1 when a piece is not on erase blocks or
//     a range runs out of partitions.
//   board_check placed MANIFEST LAYOUT RUN_DIR
//     Checks the flash dumped in RUN_DIR against the manifest itself:
//     every 'write' file's bytes at its start address, every 'erase'
//     range all 0xff. Prints one line per entry. Exit status 0 when all
//     are there.
//   board_check verify-chip TABLE ERASE_KIB LAYOUT EXIT RUN_DIR CHIP
//   board_check placed-chip MANIFEST LAYOUT CHIP
//     The same, with the flash read from CHIP, the whole chip's file as
//     the SPI NOR board leaves it, in place of the partitions' dumps;
//     verify-chip also checks that every byte past the partitions still
//     holds the old contents.
//   board_check unpack TABLE OUT_MANIFEST
//     Writes a manifest that packs to the same entries as TABLE, with
//     each entry's data as a file beside it (OUT_MANIFEST.K.bin): an
//     image table made into an update description, so that fwpack can
//     pack the reference table again, sealed or not.
//   board_check blocks-differ CHIP_A CHIP_B BLOCK_SIZE
//     Prints how many blocks of BLOCK_SIZE bytes differ between the two
//     files (of one size): the blocks an update still had to do at a
//     power cut.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "expected_flash.h"
#include "file_bytes.h"
#include "file_text.h"
#include "flash_layout.h"
#include "flash_model.h"
#include "manifest.h"
#include "seal_preview.h"
#include "table_seal.h"
#include "text_format.h"
#include "update_plan.h"

namespace {

// Parses a C integer literal that is the whole text. 0 or -1.
int parse_number(const char* text, unsigned long long* out) {
  char* end = nullptr;
  *out = std::strtoull(text, &end, 0);
  return end != text && *end == '\0' ? 0 : -1;
}

int write_bytes(const std::vector<char>& bytes, const char* path) {
  if (!write_file_text(path, bytes.data(), bytes.size())) {
    std::printf("cannot write %s\n", path);
    return 2;
  }
  return 0;
}

int write_pattern(const char* size_text, const char* path) {
  unsigned long long size = 0;
  if (parse_number(size_text, &size) != 0 || size > UINT32_MAX) {
    std::printf("bad flash size '%s'\n", size_text);
    return 2;
  }
  std::vector<char> bytes(size);
  for (unsigned long long a = 0; a < size; ++a)
    bytes[a] = static_cast<char>(old_flash_byte(static_cast<uint32_t>(a)));
  return write_bytes(bytes, path);
}

// A xorshift sequence: no byte value favoured, no period an offset error
// could hide in, and different for each seed.
int write_noise(const char* size_text,
                const char* seed_text,
                const char* path) {
  unsigned long long size = 0, seed = 0;
  if (parse_number(size_text, &size) != 0 || size > UINT32_MAX ||
      parse_number(seed_text, &seed) != 0 || seed == 0 || seed > 0xffff) {
    std::printf("bad noise size '%s' or seed '%s' (1..65535)\n", size_text,
                seed_text);
    return 2;
  }
  std::vector<char> bytes(size);
  uint32_t x = 0x2545f491u * static_cast<uint32_t>(seed);
  for (unsigned long long i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return write_bytes(bytes, path);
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
void show_text_difference(const char* what,
                          const std::string& want,
                          const std::string& got) {
  const std::vector<std::string> a = split_lines(want), b = split_lines(got);
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    ++i;
  std::printf(
      "  %s differs at line %zu:\n    expected: %s\n"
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
  return state == kWritten  ? "written"
         : state == kErased ? "erased"
                            : "untouched";
}

// Compares one partition's dump; prints its summary line and the first
// wrong byte. Returns the number of wrong bytes, or -1 without a dump.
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
  if (!ok_before || plan.table_ok)
    return 0;
  want->report = format("image table size:0x%08x\n", image_table_size(view)) +
                 plan.table_problem + "\nfwupdate end!\n";
  want->exit_status = plan_exit_status(plan.status);
  for (size_t a = 0; a < want->flash.size(); ++a) {
    want->flash[a] = old_flash_byte(static_cast<uint32_t>(a));
    want->state[a] = kUntouched;
  }
  return 0;
}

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

// The whole flash as the guest dumped it, partition after partition.
int read_flash(const std::vector<board_partition>& parts,
               const std::string& dir,
               const char* chip_path,
               std::string* flash) {
  flash->clear();
  if (chip_path != nullptr) {
    if (!read_file_text(chip_path, flash)) {
      std::printf("  cannot read the chip's file %s\n", chip_path);
      return -1;
    }
    return 0;
  }
  std::string dump;
  for (size_t n = 0; n < parts.size(); ++n) {
    const std::string path = dir + "/mtd" + std::to_string(n);
    if (!read_file_text(path, &dump) || dump.size() != parts[n].size) {
      std::printf("  no dump of mtd%zu's size in %s\n", n, path.c_str());
      return -1;
    }
    flash->append(dump);
  }
  return 0;
}

// Compares want with the flash from address `at`; prints `what` and the
// outcome, `match` when every byte is there. True then.
bool compare_at(const std::string& flash,
                uint32_t at,
                const std::vector<unsigned char>& want,
                const char* what,
                const char* match) {
  if (uint64_t{at} + want.size() > flash.size()) {
    std::printf("%s: MISSING, runs past the flash's end 0x%08zx\n", what,
                flash.size());
    return false;
  }
  size_t wrong = 0, first = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (static_cast<unsigned char>(flash[at + i]) != want[i] && wrong++ == 0)
      first = i;
  }
  if (wrong == 0) {
    std::printf("%s: %s\n", what, match);
    return true;
  }
  std::printf(
      "%s: %zu bytes DIFFER; first at 0x%08zx: expected 0x%02x, "
      "got 0x%02x\n",
      what, wrong, at + first, want[first],
      static_cast<unsigned char>(flash[at + first]));
  return false;
}

// Checks the dumped flash against the manifest alone, without the packed
// table: a fault anywhere from the manifest to the device shows here.
// Entries are checked one by one, so the manifest's ranges must not
// overlap.
int placed(const char* manifest_path,
           const char* layout,
           const std::string& dir,
           const char* chip_path) {
  manifest m;
  std::string error;
  if (manifest_read(manifest_path, &m, &error) != 0) {
    std::printf("%s\n", error.c_str());
    return 2;
  }
  std::vector<board_partition> parts;
  if (parse_layout(layout, &parts, &error) != 0) {
    std::printf("%s\n", error.c_str());
    return 2;
  }
  std::string flash;
  if (read_flash(parts, dir, chip_path, &flash) != 0)
    return 1;
  bool ok = true;
  char what[512];
  for (const manifest_entry& e : m.entries) {
    std::vector<unsigned char> want;
    if (e.erase_only) {
      want.assign(uint64_t{e.end} + 1 - e.start, 0xff);
      std::snprintf(what, sizeof what, "  %s:%d erase 0x%08x..0x%08x",
                    m.name.c_str(), e.line, e.start, e.end);
    } else {
      if (read_file_bytes(e.path, &want, &error) != 0) {
        std::printf("  %s:%d: %s\n", m.name.c_str(), e.line, error.c_str());
        ok = false;
        continue;
      }
      std::snprintf(what, sizeof what, "  %s:%d %s, 0x%zx bytes at 0x%08x",
                    m.name.c_str(), e.line, e.file.c_str(), want.size(),
                    e.start);
    }
    if (!compare_at(flash, e.start, want, what,
                    e.erase_only ? "all 0xff" : "all there"))
      ok = false;
  }
  return ok ? 0 : 1;
}

// The pieces of every entry, for the benchmark's floor program.
int pieces(const char* table_path,
           const char* erase_size_text,
           const char* layout) {
  std::string problem;
  model_table table;
  if (!model_read_table(table_path, &table)) {
    std::printf("cannot read the table %s\n", table_path);
    return 2;
  }
  std::vector<board_partition> parts;
  unsigned long long erase_size = 0;
  if (parse_layout(layout, &parts, &problem) != 0) {
    std::printf("%s\n", problem.c_str());
    return 2;
  }
  if (parse_number(erase_size_text, &erase_size) != 0 || erase_size == 0 ||
      erase_size > UINT32_MAX) {
    std::printf("bad erase size '%s'\n", erase_size_text);
    return 2;
  }
  std::vector<model_partition> sizes;
  for (const board_partition& part : parts)
    sizes.push_back({part.size, static_cast<uint32_t>(erase_size)});
  for (const model_entry& e : table.entries) {
    std::vector<model_piece> cut;
    const bool whole = model_entry_pieces(e, sizes, &cut);
    for (const model_piece& piece : cut) {
      if (!model_piece_aligned(piece, static_cast<uint32_t>(erase_size))) {
        std::printf("piece 0x%08x..0x%08x of mtd%zu is not on erase blocks\n",
                    piece.start_off, piece.end_off, piece.partition);
        return 1;
      }
      std::printf("%s %u %u %u %u\n", model_device(piece.partition).c_str(),
                  piece.start_off,
                  model_erase_length(piece, static_cast<uint32_t>(erase_size)),
                  piece.data_off, piece.len);
    }
    if (!whole) {
      std::printf("the range of 0x%08x..0x%08x runs out of partitions\n",
                  e.start, e.end);
      return 1;
    }
  }
  return 0;
}

// The table as a manifest and one data file per write entry.
int unpack(const char* table_path, const std::string& manifest_path) {
  model_table table;
  if (!model_read_table(table_path, &table)) {
    std::printf("cannot read the table %s, or it is shorter than 512 bytes\n",
                table_path);
    return 2;
  }
  const std::string base =
      manifest_path.substr(manifest_path.find_last_of('/') + 1);
  std::string text = "# Unpacked from " + std::string(table_path) + "\n";
  for (size_t k = 0; k < table.entries.size(); ++k) {
    const model_entry& e = table.entries[k];
    if (e.size == 0) {
      text += format("erase 0x%08x..0x%08x reservations 0x%08x\n", e.start,
                     e.end, e.reservations);
      continue;
    }
    if (uint64_t{e.offset} + e.size > table.payload.size()) {
      std::printf("entry at index:%zu has data past the payload\n", 20 * k);
      return 2;
    }
    const std::string suffix = "." + std::to_string(k) + ".bin";
    const std::vector<char> data(table.payload.begin() + e.offset,
                                 table.payload.begin() + e.offset + e.size);
    if (write_bytes(data, (manifest_path + suffix).c_str()) != 0)
      return 2;
    text += format("write %s at 0x%08x..0x%08x reservations 0x%08x\n",
                   (base + suffix).c_str(), e.start, e.end, e.reservations);
  }
  return write_bytes({text.begin(), text.end()}, manifest_path.c_str());
}

int blocks_differ(const char* a_path,
                  const char* b_path,
                  const char* block_text) {
  std::string a, b;
  unsigned long long block = 0;
  if (parse_number(block_text, &block) != 0 || block == 0 ||
      block > UINT32_MAX) {
    std::printf("bad block size '%s'\n", block_text);
    return 2;
  }
  if (!read_file_text(a_path, &a) || !read_file_text(b_path, &b) ||
      a.size() != b.size()) {
    std::printf("cannot read %s and %s, or their sizes differ\n", a_path,
                b_path);
    return 2;
  }
  uint64_t count = 0;
  for (uint64_t at = 0; at < a.size(); at += block) {
    const uint64_t n = std::min<uint64_t>(block, a.size() - at);
    if (a.compare(at, n, b, at, n) != 0)
      ++count;
  }
  std::printf("%" PRIu64 "\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pattern" && argc == 4)
    return write_pattern(argv[2], argv[3]);
  if (mode == "noise" && argc == 5)
    return write_noise(argv[2], argv[3], argv[4]);
  if (mode == "verify" && argc == 7)
    return verify(argv[2], argv[3], argv[4], argv[5], argv[6], nullptr);
  if (mode == "verify-chip" && argc == 8)
    return verify(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
  if (mode == "pieces" && argc == 5)
    return pieces(argv[2], argv[3], argv[4]);
  if (mode == "placed" && argc == 5)
    return placed(argv[2], argv[3], argv[4], nullptr);
  if (mode == "placed-chip" && argc == 5)
    return placed(argv[2], argv[3], "", argv[4]);
  if (mode == "unpack" && argc == 4)
    return unpack(argv[2], argv[3]);
  if (mode == "blocks-differ" && argc == 5)
    return blocks_differ(argv[2], argv[3], argv[4]);
  std::printf(
      "usage: board_check pattern SIZE OUT\n"
      "       board_check noise SIZE SEED OUT\n"
      "       board_check verify TABLE ERASE_KIB LAYOUT EXIT RUN_DIR\n"
      "       board_check pieces TABLE ERASE_SIZE LAYOUT\n"
      "       board_check placed MANIFEST LAYOUT RUN_DIR\n"
      "       board_check verify-chip TABLE ERASE_KIB LAYOUT EXIT RUN_DIR "
      "CHIP\n"
      "       board_check placed-chip MANIFEST LAYOUT CHIP\n"
      "       board_check unpack TABLE OUT_MANIFEST\n"
      "       board_check blocks-differ CHIP_A CHIP_B BLOCK_SIZE\n");
  return 2;
}
