// fwpreview: shows what an updater will do before it is run on a device.
//
//   fwpreview [--proc-mtd FILE] [--erase-size N | --erase-size mtdK=N]...
//             [--compatible FILE|none] [--svg OUT.svg] [--flash-image DUMP]
//             [--running a|b [--env-copy FILE --env-copy FILE]]
//             [--json] UPDATER-OR-TABLE
//   fwpreview --print-compatible UPDATER-OR-TABLE
//
// Prints the embedded table as the updater reports it, its seal and
// whether it is well-formed; with a /proc/mtd copy, also every erase and
// write it will make and the failure that would stop it, or the refusal
// of a sealed table before any device (with a copy of the device's
// /proc/device-tree/compatible, or "none" for a device without one, also
// of a table bound to another device); with a dump of the device's
// partitions, the blocks a run would change. For an A/B table, with the
// running slot (--running), the slot written and the switch, confirmation
// or refusal the run meets, decided by the updater's own functions from
// the environment's copies (dumped, or in the flash dump) and the slots
// (in the flash dump). --print-compatible prints
// only the compatible string that a valid seal's binding records, its
// bytes as recorded and nothing after them (nothing when none is
// recorded), for scripts that package the updater. --json prints one
// JSON document (docs/json.md) in place of the text.
// Exit status: 0 when the run would succeed (or, without --proc-mtd, the
// table is well-formed), 1 when it would fail, 2 on a usage or input error.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include "elf_section.h"
#include "flash_layout.h"
#include "image_table.h"
#include "input_file.h"
#include "input_kind.h"
#include "json_report.h"
#include "output_file.h"
#include "plan_ab.h"
#include "plan_report.h"
#include "plan_svg.h"
#include "seal_preview.h"
#include "table_binding.h"
#include "table_check.h"
#include "table_seal.h"
#include "text_format.h"
#include "tool_args.h"
#include "update_plan.h"

namespace {

constexpr int kExitWouldFail = 1;
constexpr int kExitUsage = 2;
constexpr char kSectionName[] = ".image.table";
// The largest input that can be valid: a table with a 4 GiB payload (its
// offsets are 32-bit), with room for an executable around it.
constexpr uint64_t kMaxInputBytes = (uint64_t{1} << 32) + (64u << 20);
constexpr char kUsage[] =
    "usage: fwpreview [--proc-mtd FILE] [--erase-size N|mtdK=N]... "
    "[--compatible FILE|none] [--svg OUT.svg] [--flash-image DUMP] "
    "[--running a|b [--env-copy FILE --env-copy FILE]] "
    "[--json] UPDATER-OR-TABLE\n"
    "       fwpreview --print-compatible UPDATER-OR-TABLE\n";
constexpr char kHelp[] =
    "Shows what an updater (or a table file) will do before it is run on a\n"
    "device (tools/README.md).\n"
    "\n"
    "  --proc-mtd FILE        plan the run on FILE, a copy of the device's\n"
    "                         /proc/mtd: every erase and write, and the\n"
    "                         result\n"
    "  --erase-size N         plan with erase size N on every partition\n"
    "  --erase-size mtdK=N    ... or on the partition of /dev/mtdK (again\n"
    "                         for others)\n"
    "  --compatible FILE      judge the binding against FILE, a copy of the\n"
    "                         device's /proc/device-tree/compatible\n"
    "  --compatible none      ... for a device that has none\n"
    "  --svg OUT.svg          write the flash map to OUT.svg\n"
    "  --flash-image DUMP     predict the blocks a run changes on DUMP, the\n"
    "                         device's partitions dumped back to back\n"
    "  --running a|b          an A/B table: the slot the device runs (its\n"
    "                         /proc/cmdline's fwslot=): the slot written,\n"
    "                         the switch, confirmation or refusal\n"
    "  --env-copy FILE        ... with the environment's copy 1, then 2\n"
    "                         (again): each dumped from its first byte\n"
    "  --json                 print one JSON document in place of the text\n"
    "                         (docs/json.md)\n"
    "  --print-compatible     print only the compatible string the binding\n"
    "                         records\n"
    "  --help, -h             print this help\n"
    "  --version              print the version\n"
    "--erase-size, --compatible, --svg, --flash-image and --running need\n"
    "--proc-mtd; --env-copy needs --running.\n"
    "Options take their value as --opt VALUE or --opt=VALUE; -- ends them.\n"
    "Exit status: 0 the run would succeed (without --proc-mtd: the table\n"
    "is well-formed), 1 it would fail, 2 usage or input error.\n";

struct options {
  std::string input;
  std::string proc_mtd;
  std::vector<std::string> erase_sizes;
  std::string svg;
  std::string flash_image;
  std::string compatible;
  std::string running;
  std::vector<std::string> env_copies;
  bool print_compatible = false;
  bool json = false;
};

enum option_index {
  kOptPrintCompatible,
  kOptProcMtd,
  kOptEraseSize,
  kOptSvg,
  kOptFlashImage,
  kOptCompatible,
  kOptJson,
  kOptRunning,
  kOptEnvCopy
};
constexpr tool_option kOptions[] = {{"--print-compatible", false},
                                    {"--proc-mtd", true},
                                    {"--erase-size", true},
                                    {"--svg", true},
                                    {"--flash-image", true},
                                    {"--compatible", true},
                                    {"--json", false},
                                    {"--running", true},
                                    {"--env-copy", true}};

int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// kArgsOk, kArgsHelp, kArgsVersion, or kArgsError after a message (or
// with none, for the usage line).
int parse_options(int argc, char** argv, options* o) {
  std::vector<tool_arg> args;
  const int parsed = tool_args_parse("fwpreview", argc, argv, kOptions,
                                     std::size(kOptions), &args);
  if (parsed != kArgsOk)
    return parsed;
  for (const tool_arg& a : args) {
    const char* name = a.option < 0 ? "" : kOptions[a.option].name;
    // An empty word names no file: taken as no option, it would judge
    // nothing and predict success (a `--compatible "$unset"`).
    if ((a.option == kOptProcMtd || a.option == kOptSvg ||
         a.option == kOptFlashImage || a.option == kOptCompatible ||
         a.option == kOptEnvCopy) &&
        a.value.empty()) {
      std::fprintf(stderr, "fwpreview: %s needs %s, not an empty word\n", name,
                   a.option == kOptCompatible ? "FILE or none" : "a file name");
      return kArgsError;
    }
    if (a.option == kOptPrintCompatible)
      o->print_compatible = true;
    else if (a.option == kOptProcMtd)
      o->proc_mtd = a.value;
    else if (a.option == kOptEraseSize)
      o->erase_sizes.push_back(a.value);
    else if (a.option == kOptSvg)
      o->svg = a.value;
    else if (a.option == kOptFlashImage)
      o->flash_image = a.value;
    else if (a.option == kOptCompatible)
      o->compatible = a.value;
    else if (a.option == kOptJson)
      o->json = true;
    else if (a.option == kOptRunning)
      o->running = a.value;
    else if (a.option == kOptEnvCopy)
      o->env_copies.push_back(a.value);
    else if (o->input.empty())
      o->input = a.value;
    else
      return kArgsError;
  }
  if (o->input.empty())
    return kArgsError;
  if (o->print_compatible &&
      (!o->proc_mtd.empty() || !o->erase_sizes.empty() || !o->svg.empty() ||
       !o->flash_image.empty() || !o->compatible.empty() || o->json ||
       !o->running.empty() || !o->env_copies.empty())) {
    std::fputs("fwpreview: --print-compatible takes no other option\n", stderr);
    return kArgsError;
  }
  if (o->json && !o->flash_image.empty()) {
    std::fputs(
        "fwpreview: --json does not show the --flash-image prediction; run "
        "them apart\n",
        stderr);
    return kArgsError;
  }
  if (!o->running.empty() && o->running != "a" && o->running != "b") {
    std::fprintf(stderr, "fwpreview: --running takes a or b, not '%s'\n",
                 o->running.c_str());
    return kArgsError;
  }
  if (!o->env_copies.empty() &&
      (o->running.empty() || o->env_copies.size() != 2)) {
    std::fputs(
        o->running.empty()
            ? "fwpreview: --env-copy needs --running a|b\n"
            : "fwpreview: --env-copy is given twice: copy 1, then copy 2\n",
        stderr);
    return kArgsError;
  }
  if (o->json && !o->running.empty()) {
    std::fputs(
        "fwpreview: --json does not show the --running prediction; run them "
        "apart\n",
        stderr);
    return kArgsError;
  }
  if ((!o->erase_sizes.empty() || !o->svg.empty() || !o->flash_image.empty() ||
       !o->compatible.empty() || !o->running.empty()) &&
      o->proc_mtd.empty()) {
    std::fprintf(stderr, "fwpreview: %s needs --proc-mtd FILE\n",
                 !o->svg.empty()           ? "--svg"
                 : !o->flash_image.empty() ? "--flash-image"
                 : !o->compatible.empty()  ? "--compatible"
                 : !o->running.empty()     ? "--running"
                                           : "--erase-size");
    return kArgsError;
  }
  return kArgsOk;
}

// The input file, bounded. 0, or -1 with "PATH: reason" in *error.
int read_input(const std::string& path,
               std::vector<unsigned char>* bytes,
               std::string* error) {
  const int read = read_input_file(path, kMaxInputBytes, bytes, error);
  if (read == kInputTooLarge)
    *error =
        path + ": is " + *error + ", more than an updater or table file can be";
  return read == 0 ? 0 : -1;
}

// The table inside an updater executable, or the whole of a table file;
// a file of another kind (tools/input_kind.h) is refused, named.
int find_table(const std::vector<unsigned char>& bytes,
               image_table_view* table,
               std::string* error) {
  if (!elf_is_elf(bytes.data(), bytes.size())) {
    if (const char* kind = input_kind_not_update(bytes.data(), bytes.size())) {
      *error = std::string("is ") + kind +
               ", not an update: fwpreview reads the fwupdate executable "
               "that build-update.sh builds, or the table that fwpack packs";
      return -1;
    }
    *table = {bytes.data(), bytes.size()};
    return 0;
  }
  size_t offset = 0;
  size_t size = 0;
  if (elf_find_section(bytes.data(), bytes.size(), kSectionName, &offset, &size,
                       error) != 0)
    return -1;
  *table = {bytes.data() + offset, size};
  return 0;
}

// The compatible string of a valid seal's binding, as recorded; nothing
// for a plain table, a damaged seal or a binding without one. 0, or
// kExitUsage after a message when the binding cannot be read.
int print_compatible(const std::string& input,
                     const image_table_view& table,
                     const seal_status& seal) {
  if (!seal.valid || !seal.bound)
    return 0;
  table_binding binding;
  char problem[kTableProblemChars];
  if (table_binding_read(table, &binding, problem) != 0) {
    std::fprintf(stderr, "fwpreview: %s: %s\n", input.c_str(), problem);
    return kExitUsage;
  }
  if (std::fwrite(binding.compatible, 1, binding.compatible_length, stdout) !=
          binding.compatible_length ||
      std::fflush(stdout) != 0) {
    std::fputs("fwpreview: cannot write to standard output\n", stderr);
    return kExitUsage;
  }
  return 0;
}

// What the preview predicts the updater's report ends in.
struct outcome {
  const char* word;  // docs/json.md's "outcome"
  std::string line;  // the updater's line that ends the run, or ""
  int status;
  bool status_known;
};

outcome plan_outcome(const update_plan& plan) {
  if (!plan.table_ok)
    return {"table-refused", plan.table_problem, plan.status, true};
  if (plan.status != kStatusOk)
    return {"stops", plan.entries.back().failure, plan.status, true};
  const entry_overlap& overlap = plan.overlap;
  if (overlap.found)
    return {"wrong",
            format("index:%d erases 0x%08llx..0x%08llx, destroying data that "
                   "index:%d wrote at 0x%08llx..0x%08llx",
                   static_cast<int>(plan.entries[overlap.later].p),
                   static_cast<unsigned long long>(overlap.erase_from),
                   static_cast<unsigned long long>(overlap.erase_to - 1),
                   static_cast<int>(plan.entries[overlap.earlier].p),
                   static_cast<unsigned long long>(overlap.data_from),
                   static_cast<unsigned long long>(overlap.data_to - 1)),
            kStatusOk, true};
  return {"ok", "", kStatusOk, true};
}

// The preview as one JSON document on standard output (docs/json.md);
// no layout without --proc-mtd or when the listing is refused.
void print_json(const options& o,
                const image_table_view& table,
                const seal_status& seal,
                const flash_layout* layout,
                const update_plan* plan,
                const outcome& result) {
  json_writer w;
  json_open(&w, nullptr, '{');
  json_put(&w, "tool", json_string("fwpreview"));
  json_put(&w, "version", json_string(FWUPDATE_VERSION));
  json_put(&w, "input", json_string(o.input));
  json_put(&w, "proc_mtd",
           o.proc_mtd.empty() ? kJsonNull : json_string(o.proc_mtd));
  json_table_parts(&w, table, seal);
  if (layout != nullptr && plan != nullptr) {
    json_plan_parts(&w, *layout, *plan);
  } else {
    json_put(&w, "partitions", kJsonNull);
    json_put(&w, "plan", kJsonNull);
  }
  json_result(&w, result.word, result.line, result.status, result.status_known);
  json_close(&w, '}');
  std::fputs(w.text.c_str(), stdout);
}

// Whether the file given as the listing is no copy of /proc/mtd (an
// update given in its place, the two swapped): named before the input,
// which would be named as a listing otherwise.
bool listing_is_wrong_kind(const std::string& proc_mtd) {
  flash_layout layout;
  std::string error;
  if (proc_mtd.empty() ||
      flash_layout_read(proc_mtd, &layout, &error) != kLayoutWrongKind)
    return false;
  std::fprintf(stderr, "fwpreview: %s\n", error.c_str());
  return true;
}

int run(int argc, char** argv) {
  options o;
  const int parsed = parse_options(argc, argv, &o);
  if (parsed == kArgsHelp) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (parsed == kArgsVersion) {
    tool_print_version("fwpreview");
    return 0;
  }
  if (parsed != kArgsOk)
    return usage();

  std::string error;
  std::vector<unsigned char> bytes;
  image_table_view table{};
  if (listing_is_wrong_kind(o.proc_mtd))
    return kExitUsage;
  if (read_input(o.input, &bytes, &error) != 0) {
    std::fprintf(stderr, "fwpreview: %s\n", error.c_str());
    return kExitUsage;
  }
  if (find_table(bytes, &table, &error) != 0) {
    std::fprintf(stderr, "fwpreview: %s: %s\n", o.input.c_str(), error.c_str());
    return kExitUsage;
  }
  const seal_status seal = seal_status_of(table);
  if (o.print_compatible)
    return print_compatible(o.input, table, seal);
  if (!o.json) {
    report_table(stdout, table);
    report_seal(stdout, seal);
    if (seal.present && !seal.valid)
      std::printf("%s\n", seal.problem.c_str());
  }
  if (o.proc_mtd.empty()) {
    char problem[kTableProblemChars];
    const bool checked = image_table_check(table, problem) == 0;
    const bool ok = checked && (!seal.present || seal.valid);
    if (o.json)
      print_json(o, table, seal, nullptr, nullptr,
                 {ok ? "well-formed" : "malformed",
                  !checked ? problem : seal.problem, 0, false});
    return ok ? 0 : kExitWouldFail;
  }

  flash_layout layout;
  const int listing = flash_layout_read(o.proc_mtd, &layout, &error);
  if (listing == kLayoutRefused) {
    // The updater reads the listing first and ends there, whatever its
    // table: no device is opened.
    if (o.json) {
      print_json(o, table, seal, nullptr, nullptr,
                 {"listing-refused",
                  "/proc/mtd: " + error.substr(o.proc_mtd.size() + 2) + ".",
                  kStatusRefused, true});
      return kExitWouldFail;
    }
    std::printf(
        "plan:\n/proc/mtd: %s.\nCreate MTD information failed!\n"
        "result: fwupdate refuses the listing before any device, status "
        "%d, exit status %d\n",
        error.substr(o.proc_mtd.size() + 2).c_str(), kStatusRefused,
        plan_exit_status(kStatusRefused));
    return kExitWouldFail;
  }
  if (listing != 0) {
    std::fprintf(stderr, "fwpreview: %s\n", error.c_str());
    return kExitUsage;
  }
  for (const std::string& arg : o.erase_sizes) {
    if (flash_layout_set_erase_size(&layout, arg, &error) != 0) {
      std::fprintf(stderr, "fwpreview: --erase-size %s: %s\n", arg.c_str(),
                   error.c_str());
      return kExitUsage;
    }
  }
  // "none": the device has no /proc/device-tree/compatible.
  device_compatible compatible{
      !o.compatible.empty(), o.compatible != "none", {}};
  // As much of the copy as the updater reads; a longer one is refused as
  // the updater refuses it.
  if (compatible.given && compatible.present) {
    const int read = read_input_file(o.compatible, kMaxDeviceCompatible,
                                     &compatible.bytes, &error);
    if (read == kInputTooLarge) {
      compatible.bytes.assign(kMaxDeviceCompatible + 1, 0);
    } else if (read != 0) {
      std::fprintf(stderr, "fwpreview: --compatible %s\n", error.c_str());
      return kExitUsage;
    }
  }
  update_plan plan;
  plan_build(table, layout, &plan);
  // The sealed updater refuses a damaged seal, another layout than the
  // one it is bound to, or an entry that cannot be placed, before any
  // device, as it does a malformed table.
  plan_apply_seal(table, layout, seal, compatible, &plan);
  // Every input is read and every output written before the plan is
  // printed: a run that ends on an input or output error never shows a
  // result line ("exit status 0") that it then contradicts.
  std::vector<piece_prediction> pieces;
  std::vector<unsigned char> image;
  if (!o.flash_image.empty()) {
    // A dump of the partitions back to back: at most the 4 GiB that flash
    // addresses reach.
    const int read =
        read_input_file(o.flash_image, uint64_t{1} << 32, &image, &error);
    if (read == kInputTooLarge)
      error = o.flash_image + ": is " + error + ", more than a flash can be";
    if (read != 0) {
      std::fprintf(stderr, "fwpreview: --flash-image %s\n", error.c_str());
      return kExitUsage;
    }
    // A dump of another size is not this flash: `cat /dev/mtd*` also
    // picks up the read-only mtdNro nodes, and a short one lacks blocks.
    const uint64_t flash_bytes =
        layout.partitions.empty() ? 0 : layout.partitions.back().mtd->end;
    if (image.size() != flash_bytes) {
      std::fprintf(stderr,
                   "fwpreview: --flash-image %s: the flash image is 0x%08zx "
                   "bytes, the partitions in %s hold 0x%08llx\n",
                   o.flash_image.c_str(), image.size(), o.proc_mtd.c_str(),
                   static_cast<unsigned long long>(flash_bytes));
      return kExitUsage;
    }
  }
  // An A/B run: the running slot's and the environment's contents decide
  // which entries are placed.
  ab_device device;
  device.running = o.running.empty() ? -1 : o.running == "a" ? 0 : 1;
  device.flash = &image;
  for (size_t k = 0; k < o.env_copies.size(); ++k) {
    const int read = read_input_file(o.env_copies[k], uint64_t{1} << 32,
                                     &device.copies[k], &error);
    if (read != 0 || device.copies[k].empty()) {
      std::fprintf(
          stderr, "fwpreview: --env-copy %s\n",
          read != 0 ? error.c_str() : (o.env_copies[k] + ": is empty").c_str());
      return kExitUsage;
    }
    if (device.copies[k].size() > kEnvMaxBytes)
      device.copies[k].resize(kEnvMaxBytes);
  }
  ab_preview ab;
  ab_preview_build(table, layout, seal, device, &plan, &ab);
  if (!o.flash_image.empty() && plan.table_ok &&
      predict_flash(table, layout, plan, seal, image, &pieces, &error) != 0) {
    std::fprintf(stderr, "fwpreview: --flash-image %s: %s\n",
                 o.flash_image.c_str(), error.c_str());
    return kExitUsage;
  }
  if (!o.svg.empty()) {
    const std::string svg = plan_svg(table, layout, plan, &ab);
    std::vector<std::string> inputs{o.input, o.proc_mtd};
    inputs.insert(inputs.end(), o.env_copies.begin(), o.env_copies.end());
    if (!o.flash_image.empty())
      inputs.push_back(o.flash_image);
    if (compatible.given && compatible.present)
      inputs.push_back(o.compatible);
    if (write_output_file(o.svg, {svg.begin(), svg.end()}, inputs, &error) !=
        0) {
      std::fprintf(stderr, "fwpreview: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  if (o.json) {
    print_json(o, table, seal, &layout, &plan, plan_outcome(plan));
    return plan.status == kStatusOk && !plan.overlap.found ? 0 : kExitWouldFail;
  }
  if (ab.on)
    report_ab_plan(stdout, layout, plan, ab);
  else
    report_plan(stdout, layout, plan);
  if (!ab.on && plan.table_ok && seal.valid && (seal.flags & kSealSlots) != 0)
    std::puts(
        "note: an A/B table: the run writes one slot only; give --running "
        "a|b to see which, and the switch, confirmation or refusal");
  if (!o.flash_image.empty() && plan.table_ok)
    report_prediction(stdout, plan, pieces);
  return ab_preview_status(plan, ab) == kStatusOk && !plan.overlap.found
             ? 0
             : kExitWouldFail;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing is meant to throw; should the library run out of memory, the
  // tool still ends with a message and a status, never an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fwpreview: %s\n", e.what());
    return kExitUsage;
  }
}
