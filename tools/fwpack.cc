// fwpack: packs an update manifest into a table-and-payload file for the
// updater's .image.table section.
//
//   fwpack [--plain] [--erase-size N] [--proc-mtd FILE] [--json] MANIFEST
//          OUTPUT
//
// The table is sealed unless --plain is given. With --proc-mtd (a copy of
// the target's /proc/mtd) the sealed table is bound to the layout of the
// partitions it touches, and refused if the update does not fit them.
// --json prints the summary as one JSON document (docs/json.md).
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include "flash_layout.h"
#include "image_table.h"
#include "json_report.h"
#include "manifest.h"
#include "numbers.h"
#include "output_file.h"
#include "table_pack.h"
#include "table_seal.h"
#include "tool_args.h"

namespace {

constexpr int kExitFailed = 1;
// Also the status for a --proc-mtd file that is no /proc/mtd copy at all.
constexpr int kExitUsage = 2;
constexpr char kUsage[] =
    "usage: fwpack [--plain] [--erase-size N] [--proc-mtd FILE] [--json] "
    "MANIFEST OUTPUT\n";
constexpr char kHelp[] =
    "Packs the update MANIFEST describes into OUTPUT, a table-and-payload\n"
    "file for the updater's .image.table section (tools/README.md).\n"
    "\n"
    "  --plain          pack no seal (no digest, flags or binding)\n"
    "  --erase-size N   refuse a range whose start or end+1 is not a\n"
    "                   multiple of N\n"
    "  --proc-mtd FILE  bind the sealed table to the layout in FILE, a copy\n"
    "                   of the device's /proc/mtd, and refuse an update that\n"
    "                   does not fit it\n"
    "  --json           print the summary as one JSON document "
    "(docs/json.md)\n"
    "  --help, -h       print this help\n"
    "  --version        print the version\n"
    "Options take their value as --opt VALUE or --opt=VALUE; -- ends them.\n"
    "Exit status: 0 packed, 1 refused or failed, 2 usage error.\n";

// Parsed arguments are compared with these values, while the parser is given only kOptions, so
// both must keep the same order.
enum option_index { kOptPlain, kOptEraseSize, kOptProcMtd, kOptJson };
constexpr tool_option kOptions[] = {{"--plain", false},
                                    {"--erase-size", true},
                                    {"--proc-mtd", true},
                                    {"--json", false}};

int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// Reads the layout, if one is given, then the manifest, packs the table in memory, writes it and
// prints the summary. The output is not touched until packing has succeeded, so a refused update
// leaves an existing output file as it was.
int run(int argc, char** argv) {
  // 0 means that no erase size was given, which is why the option itself may not be 0.
  uint32_t erase_size = 0;
  bool sealed = true;
  bool json = false;
  // Empty means no layout: the calls below then get a null pointer instead of &layout.
  std::string proc_mtd;
  std::vector<std::string> operands;
  std::vector<tool_arg> args;
  const int parsed = tool_args_parse("fwpack", argc, argv, kOptions,
                                     std::size(kOptions), &args);
  if (parsed == kArgsHelp) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (parsed == kArgsVersion) {
    tool_print_version("fwpack");
    return 0;
  }
  if (parsed != kArgsOk)
    return kExitUsage;
  // An option given twice takes its last value, since each one simply overwrites the variable.
  for (const tool_arg& a : args) {
    if (a.option == kOptPlain) {
      sealed = false;
    } else if (a.option == kOptEraseSize) {
      if (parse_u32(a.value, &erase_size) != kNumberOk || erase_size == 0) {
        std::fprintf(stderr, "fwpack: bad erase size '%s'\n", a.value.c_str());
        return kExitUsage;
      }
    } else if (a.option == kOptProcMtd) {
      proc_mtd = a.value;
    } else if (a.option == kOptJson) {
      json = true;
    } else {
      operands.push_back(a.value);
    }
  }
  // The manifest comes first and the output second; the code below relies on exactly two.
  if (operands.size() != 2)
    return usage();

  manifest m;
  std::string error;
  std::vector<unsigned char> bytes;
  flash_layout layout;
  // Without --proc-mtd the status is 0 and no file is read. The layout comes before the manifest
  // because manifest_read and table_pack both take it.
  if (const int listing =
          proc_mtd.empty() ? 0 : flash_layout_read(proc_mtd, &layout, &error);
      listing != 0) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    // A file of the wrong kind counts as a wrong argument, status 2; a listing that is refused or
    // cannot be read gives 1.
    return listing == kLayoutWrongKind ? kExitUsage : kExitFailed;
  }
  // The || keeps table_pack from running on a manifest that failed to read, and error holds the
  // message of whichever call failed.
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
  // Entries that only erase are left out, as they bring no payload file.
  for (const manifest_entry& e : m.entries)
    if (!e.erase_only)
      inputs.push_back(e.path);
  if (write_output_file(operands[1], bytes, inputs, &error) != 0) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    return kExitFailed;
  }
  // Either summary is printed only once the output is written, so a failed run leaves standard
  // output empty.
  if (json) {
    // The view points into bytes, which must stay alive and unchanged while it is used. The seal
    // status comes from the packed table, not from the options.
    const image_table_view table{bytes.data(), bytes.size()};
    json_writer w;
    json_open(&w, nullptr, '{');
    json_put(&w, "tool", json_string("fwpack"));
    json_put(&w, "version", json_string(FWUPDATE_VERSION));
    json_put(&w, "manifest", json_string(operands[0]));
    json_put(&w, "output", json_string(operands[1]));
    // A null here tells a run without a layout from one with a file name.
    json_put(&w, "proc_mtd",
             proc_mtd.empty() ? kJsonNull : json_string(proc_mtd));
    json_table_parts(&w, table, seal_status_of(table));
    json_close(&w, '}');
    std::fputs(w.text.c_str(), stdout);
    return 0;
  }
  // The payload is all that follows kPayloadOffset: 0x400 bytes after it print as 0x00000400.
  std::printf("%s: %zu %s, payload 0x%08zx bytes", operands[1].c_str(),
              m.entries.size(), m.entries.size() == 1 ? "entry" : "entries",
              bytes.size() - kPayloadOffset);
  if (sealed) {
    // Reading the seal back from the packed bytes shows the digest that the output really carries.
    const table_seal seal = table_seal_read({bytes.data(), bytes.size()});
    // Two hex digits for each byte and the terminator: 65 characters for the 32 bytes of a SHA-256
    // digest.
    char hex[2 * kSha256Bytes + 1];
    table_seal_hex(seal.digest, hex);
    std::printf(", sealed (verify %s, skip-unchanged %s), sha256 %s",
                m.verify ? "on" : "off", m.skip_unchanged ? "on" : "off", hex);
    if (!m.compatible.empty())
      std::printf(", bound to compatible \"%s\"", m.compatible.c_str());
    if (!proc_mtd.empty())
      std::printf(", bound to the layout of %s", proc_mtd.c_str());
    // Release 0 means none and is not shown, and the downgrade note appears only beside a release.
    if (m.release != 0)
      std::printf(", release %u%s", m.release,
                  m.downgrade ? " (downgrade on)" : "");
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
    // By now unwinding has destroyed run's objects, the partition list included, so only the
    // message and the status are left to give.
    std::fprintf(stderr, "fwpack: %s\n", e.what());
    return kExitFailed;
  }
}
