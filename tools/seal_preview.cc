/*
 * Predicts on the host what a sealed table changes about an update. seal_status_of reads the seal
 * once into a plain record that the other functions take. plan_apply_seal then runs the seal's
 * checks on a finished plan and, if one fails, empties the plan and puts the refusal in its place.
 * predict_flash plays the remaining pieces against a copy of a flash image, and report_prediction
 * prints its results by walking the same plan in the same order, so the plan must not change
 * between those two calls.
 */
#include "seal_preview.h"

#include <algorithm>

#include "block_walk.h"
#include "boot_slot.h"
#include "compatible_string.h"
#include "later_pieces.h"
#include "report.h"
#include "table_bind.h"
#include "table_binding.h"
#include "table_seal.h"
#include "text_format.h"
#include "update_fit.h"

namespace {

// The binding record as lines for the preview.
std::string describe_binding(const image_table_view& table) {
  table_binding binding;
  char problem[kTableProblemChars];
  // On failure the problem text itself is returned, so the report shows it where the binding would
  // stand.
  if (table_binding_read(table, &binding, problem) != 0)
    return problem;
  std::string text;
  if (binding.compatible_length != 0) {
    const std::string_view compatible(binding.compatible,
                                      binding.compatible_length);
    text += "bound to compatible \"" + shown_escaped(compatible) +
            "\" (checked on the device against /proc/device-tree/"
            "compatible)\n";
    // Not one fwpack records: made by hand or by another tool.
    const std::string outside = compatible_string_problem(compatible);
    // This only adds a warning line; the binding is described all the same.
    if (!outside.empty())
      text += "warning: " + outside + "\n";
  }
  // The test also keeps partitions - 1 from wrapping around, as the count is unsigned.
  if (binding.partitions != 0) {
    text +=
        format("bound to the layout of mtd0..mtd%u:\n", binding.partitions - 1);
    const unsigned char* at = binding.first;
    for (uint32_t k = 0; k < binding.partitions; ++k) {
      // Each call moves the pointer on to the next record, so the records can only be read in
      // sequence, one per partition.
      const binding_partition part = table_binding_next(&at);
      text += format("  mtd%u size 0x%08x erasesize 0x%08x \"%s\"\n", k,
                     part.size, part.erasesize,
                     shown_escaped({part.name, part.name_length}).c_str());
    }
  }
  return text;
}

}  // namespace

seal_status seal_status_of(const image_table_view& table) {
  // Without a seal, every field keeps its zero or empty value.
  seal_status s{};
  s.present = table_seal_present(table);
  if (!s.present)
    return s;
  table_seal seal;
  char problem[kTableProblemChars];
  s.valid = table_seal_check(table, &seal, problem) == 0;
  // Read apart from the check, so the flags and digest can be reported even when the seal is
  // invalid.
  const table_seal stored = table_seal_read(table);
  s.flags = stored.flags;
  // Two hex digits for each digest byte and the terminating zero: 65 characters for SHA-256.
  char hex[2 * kSha256Bytes + 1];
  table_seal_hex(stored.digest, hex);
  s.digest = hex;
  s.problem = s.valid ? "" : problem;
  // The options that change a run count only under a valid seal, while s.flags keeps the stored
  // bits. s.bound follows the stored bit too, so callers test s.valid first.
  s.skip_unchanged = s.valid && (stored.flags & kSealSkipUnchanged) != 0;
  s.verify = s.valid && (stored.flags & kSealVerify) != 0;
  s.bound = (stored.flags & kSealBound) != 0;
  if (s.valid && s.bound)
    s.binding = describe_binding(table);
  // A release of 0 means none is recorded, which is also why downgrade needs a nonzero release.
  if (s.valid && (stored.flags & kSealRelease) != 0)
    s.release = word_at(table.base + kReleaseOffset);
  s.downgrade = s.release != 0 && (stored.flags & kSealDowngrade) != 0;
  return s;
}

void report_seal(FILE* out, const seal_status& seal) {
  if (!seal.present) {
    std::fputs(
        "seal: none (a plain table: every block is erased and written, "
        "nothing is read back)\n",
        out);
    return;
  }
  // The on and off words come from the raw flags, not from the verify and skip_unchanged fields,
  // so an invalid seal is shown as it is stored. Nothing after this line is printed for one.
  std::fprintf(out,
               "seal: %s, sha256 %s, flags 0x%08x (verify %s, "
               "skip-unchanged %s)\n",
               seal.valid ? "valid" : "INVALID", seal.digest.c_str(),
               seal.flags, (seal.flags & kSealVerify) ? "on" : "off",
               (seal.flags & kSealSkipUnchanged) ? "on" : "off");
  if (!seal.valid)
    return;
  if (seal.bound)
    std::fputs(seal.binding.c_str(), out);
  if (seal.release != 0)
    std::fprintf(out,
                 seal.downgrade
                     ? "release %u, downgrade on: taken over any confirmed "
                       "release\n"
                     : "release %u: refused where the confirmed release "
                       "(fwrelease) is newer\n",
                 seal.release);
}

// Leaves the plan alone if its table was already rejected, if there is no seal, or if all checks
// pass. Otherwise the plan ends up with no entries, no overlap, and the failing check's text and
// status.
void plan_apply_seal(const image_table_view& table,
                     const flash_layout& layout,
                     const seal_status& seal,
                     const device_compatible& compatible,
                     update_plan* plan) {
  if (!plan->table_ok || !seal.present)
    return;
  char problem[kTableProblemChars];
  // Starts as refused, so the branches that only fill in the problem text need not set it.
  int status = kStatusRefused;
  table_binding binding;
  const std::vector<partition_geometry> geometry = layout_geometry(layout);
  uint32_t failed = 0;
  if (!seal.valid) {
    // The order matters: the binding must be read before the checks that use it, and evaluation
    // stops at the first failure, so problem keeps that check's text. The device's compatible is
    // compared only if one was given and the table is bound to one. Its length argument is -1 when
    // the device has none and -2 when it exceeds kMaxDeviceCompatible.
    format_text(problem, sizeof problem, "%s", seal.problem.c_str());
  } else if (seal.bound &&
             (table_binding_read(table, &binding, problem) != 0 ||
              (compatible.given && binding.compatible_length != 0 &&
               binding_check_compatible(
                   binding,
                   reinterpret_cast<const char*>(compatible.bytes.data()),
                   !compatible.present ? -1
                   : compatible.bytes.size() > kMaxDeviceCompatible
                       ? -2
                       : static_cast<long>(compatible.bytes.size()),
                   problem) != 0) ||
              binding_check_layout(binding, layout.head, problem) != 0 ||
              ((seal.flags & kSealSlots) != 0 &&
               binding_check_environment(binding, table, problem) != 0))) {
    // refused as the updater refuses it
  } else {
    // Reached only once the seal and binding have passed. Its status replaces the initial refusal,
    // and the slot checks run only if it is ok.
    status = update_fit_check(table, layout.head, geometry.data(),
                              geometry.size(), &failed, problem);
    // An A/B table's slot record, then its environment copies; the running
    // slot, from the device's command line, is not known here.
    slot_record record;
    if (status == kStatusOk && (seal.flags & kSealSlots) != 0) {
      if (slot_record_read(table, layout.head, &record) != 0) {
        format_text(problem, sizeof problem, "%s", kSlotRecordRefused);
        status = kStatusRefused;
      } else {
        status = slot_env_fit_check(record, layout.head, problem);
      }
    }
    if (status == kStatusOk)
      return;
  }
  plan->table_ok = false;
  plan->table_problem = problem;
  plan->entries.clear();
  plan->overlap = entry_overlap{};
  plan->status = status;
}

// Returns 0 with one prediction for each piece that can run, or -1 with an error text and no
// predictions if the image is too short. The caller's image is not modified.
int predict_flash(const image_table_view& table,
                  const flash_layout& layout,
                  const update_plan& plan,
                  const seal_status& seal,
                  const std::vector<unsigned char>& image,
                  std::vector<piece_prediction>* pieces,
                  std::string* error) {
  pieces->clear();
  // The last partition's end is the size the image must reach. A longer image is accepted, and a
  // layout without partitions needs 0 bytes.
  const uint64_t needed =
      layout.partitions.empty() ? 0 : layout.partitions.back().mtd->end;
  if (image.size() < needed) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "the flash image is 0x%08zx bytes, shorter than the "
                  "0x%08llx bytes of the partitions",
                  image.size(), static_cast<unsigned long long>(needed));
    *error = line;
    return -1;
  }
  const unsigned char* payload = table.base + kPayloadOffset;
  // Entries are predicted in order, each on the flash as the earlier ones
  // leave it: what a run erases and writes is applied to a copy.
  std::vector<unsigned char> flash_now = image;
  for (const plan_entry& e : plan.entries) {
    for (const plan_piece& p : e.pieces) {
      // Skipped pieces add no element to the result. report_prediction repeats this condition to
      // keep its index in step.
      if (p.status != kStatusOk || !p.erase_known)
        continue;
      const burn_piece& c = p.cut;
      const uint32_t erasesize = layout.partitions[p.partition].erasesize;
      later_pieces later;
      // The search begins at the entry behind this one: for the entry at byte 0, at byte 20. It is
      // needed only when unchanged blocks may be skipped; otherwise later stays as constructed.
      if (seal.skip_unchanged)
        later_pieces_find(table, e.p + kEntryBytes, layout.head, c.partition,
                          erasesize, &later);
      block_walk walk;
      block_walk_begin(&walk, c, payload, p.erase_length, erasesize,
                       seal.skip_unchanged, &later);
      // A piece at offset 0x10000 in a partition starting at 0x80000 lies at 0x90000 in the image.
      // The offsets of the runs below count from here.
      unsigned char* piece_flash =
          flash_now.data() + c.partition->start + c.start_off;
      flash_reader flash = flash_in_dump(piece_flash, c.start_off);
      piece_prediction out{};
      block_run run{};
      // The walk reads the same copy that the loop body changes. It also receives out, where the
      // block counts are kept; the loop adds only the byte totals.
      while (block_walk_next(&walk, &flash, &out, nullptr, &run)) {
        const uint32_t at = run_start(walk.target, run);
        const uint32_t length = run_length(walk.target, run);
        const uint32_t data = run_data_length(walk.target, run);
        // Erased flash reads as 0xff, so the whole run is filled before the data goes in. If a run
        // of 0x10000 bytes has 0x8000 bytes of data, its second half stays 0xff.
        std::fill_n(piece_flash + at, length, 0xff);
        std::copy_n(walk.target.data + at, data, piece_flash + at);
        out.bytes_erased += length;
        out.bytes_written += data;
      }
      pieces->push_back(out);
    }
  }
  return 0;
}

// Expects the plan that predict_flash was given, since the predictions are matched to pieces by
// order alone.
void report_prediction(FILE* out,
                       const update_plan& plan,
                       const std::vector<piece_prediction>& pieces) {
  std::fputs("on the flash image:\n", out);
  piece_prediction total{};
  size_t k = 0;
  for (const plan_entry& e : plan.entries) {
    for (const plan_piece& p : e.pieces) {
      // The bound on k ends the listing early if there are fewer predictions than runnable pieces.
      // With none, just the heading and a total of zeros are printed.
      if (p.status != kStatusOk || !p.erase_known || k >= pieces.size())
        continue;
      const piece_prediction& x = pieces[k++];
      std::fprintf(out,
                   "  index:%d %s start 0x%08x blocks changed %u unchanged "
                   "%u, erase 0x%08x write 0x%08x\n",
                   static_cast<int>(e.p), p.cut.partition->dev_path,
                   p.cut.start_off, x.blocks_changed, x.blocks_unchanged,
                   x.bytes_erased, x.bytes_written);
      total.blocks_changed += x.blocks_changed;
      total.blocks_unchanged += x.blocks_unchanged;
      total.bytes_erased += x.bytes_erased;
      total.bytes_written += x.bytes_written;
    }
  }
  std::fprintf(out,
               "total: blocks changed %u unchanged %u, bytes erased 0x%08x "
               "written 0x%08x\n",
               total.blocks_changed, total.blocks_unchanged, total.bytes_erased,
               total.bytes_written);
}
