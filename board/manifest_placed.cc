// board_check placed and placed-chip: the flash against the manifest
// itself, without the packed table.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "board_commands.h"
#include "expected_flash.h"
#include "file_bytes.h"
#include "file_text.h"
#include "manifest.h"

namespace {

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

}  // namespace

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
