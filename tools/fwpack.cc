// fwpack: packs an update manifest into a table-and-payload file for the
// updater's .image.table section.
//
//   fwpack [--plain] [--erase-size N] [--proc-mtd FILE] MANIFEST OUTPUT
//
// The table is sealed unless --plain is given. With --proc-mtd (a copy of
// the target's /proc/mtd) the sealed table is bound to the layout of the
// partitions it touches, and refused if the update does not fit them.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "flash_layout.h"
#include "image_table.h"
#include "manifest.h"
#include "numbers.h"
#include "output_file.h"
#include "table_pack.h"
#include "table_seal.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr char kUsage[] =
    "usage: fwpack [--plain] [--erase-size N] [--proc-mtd FILE] MANIFEST "
    "OUTPUT\n";

int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

int run(int argc, char** argv) {
  uint32_t erase_size = 0;
  bool sealed = true;
  std::string proc_mtd;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 ||
        std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--plain") == 0) {
      sealed = false;
    } else if (std::strcmp(argv[i], "--erase-size") == 0) {
      if (i + 1 >= argc)
        return usage();
      if (parse_u32(argv[++i], &erase_size) != kNumberOk || erase_size == 0) {
        std::fprintf(stderr, "fwpack: bad erase size '%s'\n", argv[i]);
        return kExitUsage;
      }
    } else if (std::strcmp(argv[i], "--proc-mtd") == 0) {
      if (i + 1 >= argc)
        return usage();
      proc_mtd = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return usage();
    } else {
      operands.push_back(argv[i]);
    }
  }
  if (operands.size() != 2)
    return usage();

  manifest m;
  std::string error;
  std::vector<unsigned char> bytes;
  flash_layout layout;
  if (const int listing =
          proc_mtd.empty() ? 0 : flash_layout_read(proc_mtd, &layout, &error);
      listing != 0) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    return listing == kLayoutWrongKind ? kExitUsage : kExitFailed;
  }
  if (manifest_read(operands[0], &m, &error,
                    proc_mtd.empty() ? nullptr : &layout) != 0 ||
      table_pack(m, erase_size, &bytes, &error, sealed,
                 proc_mtd.empty() ? nullptr : &layout, proc_mtd) != 0) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    return kExitFailed;
  }
  // The output may be none of the files the table was made from.
  std::vector<std::string> inputs{operands[0]};
  if (!proc_mtd.empty())
    inputs.push_back(proc_mtd);
  for (const manifest_entry& e : m.entries)
    if (!e.erase_only)
      inputs.push_back(e.path);
  if (write_output_file(operands[1], bytes, inputs, &error) != 0) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    return kExitFailed;
  }
  std::printf("%s: %zu %s, payload 0x%08zx bytes", operands[1].c_str(),
              m.entries.size(), m.entries.size() == 1 ? "entry" : "entries",
              bytes.size() - kPayloadOffset);
  if (sealed) {
    const table_seal seal = table_seal_read({bytes.data(), bytes.size()});
    char hex[2 * kSha256Bytes + 1];
    table_seal_hex(seal.digest, hex);
    std::printf(", sealed (verify %s, skip-unchanged %s), sha256 %s",
                m.verify ? "on" : "off", m.skip_unchanged ? "on" : "off", hex);
    if (!m.compatible.empty())
      std::printf(", bound to compatible \"%s\"", m.compatible.c_str());
    if (!proc_mtd.empty())
      std::printf(", bound to the layout of %s", proc_mtd.c_str());
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing is meant to throw; should the library run out of memory, the
  // tool still ends with a message and a status, never an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fwpack: %s\n", e.what());
    return kExitFailed;
  }
}
