/*
 * Predicts, without touching a device, what an update run on a two-slot device would decide, write
 * and print. ab_preview_build fills an ab_run, loads the environment copies and lets decide choose
 * between refusing, confirming the running slot and writing the other one; it then cuts the plan
 * down to the entries that run would place. The ab_env copies carry state from one boot setting to
 * the next, so the settings must be simulated in the order of the run. Lines printed on the way
 * are caught as text, and report_ab_plan later prints them around the plan, so it needs a finished
 * preview.
 */
#include "plan_ab.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "plan_report.h"
#include "report.h"
#include "status.h"
#include "table_seal.h"
#include "text_format.h"

namespace {

// The updater's report, caught: report() writes to standard output, which
// is sent to a scratch file while the decision runs.
struct report_catch {
  FILE* file = nullptr;
  int saved = -1;
};

// The flushes come before the descriptor is switched, or text still buffered from earlier would
// land in the scratch file. If tmpfile or dup fails, saved stays -1, standard output is left alone
// and catch_end returns an empty string.
void catch_begin(report_catch* c) {
  std::fflush(stdout);
  report_flush();
  c->file = std::tmpfile();
  c->saved = c->file == nullptr ? -1 : dup(STDOUT_FILENO);
  if (c->saved >= 0)
    dup2(fileno(c->file), STDOUT_FILENO);
}

// Flushes while descriptor 1 still leads to the scratch file, then restores it. The rewind is
// needed because descriptors made by dup2 share one file offset, which the caught output has moved
// to the end.
std::string catch_end(report_catch* c) {
  report_flush();
  std::string text;
  if (c->saved >= 0) {
    dup2(c->saved, STDOUT_FILENO);
    close(c->saved);
    std::rewind(c->file);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, c->file)) > 0;)
      text.append(buf, n);
  }
  if (c->file != nullptr)
    std::fclose(c->file);
  return text;
}

// Whether the dumped flash holds every entry of `entries` as the whole
// update leaves it: the updater's compare (slot_holds) is the sealed
// walk over the blocks, which predict_flash runs on the dump.
bool dump_holds(const image_table_view& table,
                const flash_layout& layout,
                const update_plan& plan,
                const seal_status& seal,
                uint32_t entries,
                const std::vector<unsigned char>& flash) {
  update_plan part = plan;
  part.entries.clear();
  // The quotient is the entry's bit number in the mask: entries = 5 keeps those with quotients 0
  // and 2.
  for (const plan_entry& e : plan.entries)
    if (((entries >> (e.p / kEntryBytes)) & 1u) != 0)
      part.entries.push_back(e);
  seal_status compare = seal;
  // Set on a local copy, so the caller's seal keeps its own choice for the real plan.
  compare.skip_unchanged = true;
  std::vector<piece_prediction> pieces;
  std::string error;
  if (predict_flash(table, layout, part, compare, flash, &pieces, &error) != 0)
    return false;
  // One changed block is enough for a no, and so is a failed prediction above. With no pieces at
  // all the answer is yes.
  return std::all_of(
      pieces.begin(), pieces.end(),
      [](const piece_prediction& p) { return p.blocks_changed == 0; });
}

// The copies as the updater reads them: up to kEnvMaxBytes from each
// copy's address, no further than its partition's end.
void copies_of(const ab_run& ab,
               const flash_layout& layout,
               const ab_device& device,
               ab_env* env) {
  for (int k = 0; k < 2; ++k) {
    const uint32_t at = ab.record.env_copy[k];
    const pelk_mtd_info* part =
        slot_partition_of(layout.head, at, ab.record.env_size);
    const uint32_t room = std::min(part->end - at, kEnvMaxBytes);
    // The first copy decides for both: if it is given, the two come from device.copies, otherwise
    // both are cut out of the dump at their flash addresses.
    const bool given = !device.copies[0].empty();
    const unsigned char* from =
        given ? device.copies[k].data() : device.flash->data() + at;
    const size_t length =
        std::min<size_t>(room, given ? device.copies[k].size() : room);
    // Bytes past the copied length read as erased flash, 0xff, while got keeps the length really
    // available.
    std::fill_n(env->bytes[k], kEnvMaxBytes, 0xff);
    std::copy_n(from, length, env->bytes[k]);
    env->got[k] = static_cast<long>(length);
  }
}

// Sets the boot `how` on the copies as the updater does, and prints its
// line; the copies then hold what the write leaves. 0 or the refusal's
// status.
int setting(const ab_run& ab, boot_setting how, ab_env* copies) {
  // Works on a duplicate, so a refusal leaves *copies untouched. It lives on the heap because
  // ab_env holds two buffers of kEnvMaxBytes.
  std::unique_ptr<ab_env> env(new ab_env(*copies));
  bool same = false;
  int status = ab_env_take(ab, env.get());
  if (status == kStatusOk)
    status = ab_env_setting(ab, how, env.get(), &same);
  if (status != kStatusOk)
    return status;
  // There are two copies, so 1 - current is the other one. The new contents go there, and the
  // current copy keeps its contents, except for its flag byte when active_obsolete is set.
  const int current = env->current;
  ab_report_setting(ab, how, same, 1 - current, true);
  if (!same) {
    std::copy_n(env->bytes[1 - current], ab.record.env_size,
                copies->bytes[1 - current]);
    if (ab.active_obsolete)
      copies->bytes[current][kEnvFlagOffset] = kEnvFlagObsolete;
  }
  return kStatusOk;
}

// Decides as ab_begin does; the lines go to the report.
void decide(const image_table_view& table,
            const flash_layout& layout,
            const seal_status& seal,
            const ab_device& device,
            const update_plan& plan,
            ab_env* copies,
            ab_preview* preview) {
  ab_run& ab = preview->ab;
  // This start value stands when the copies are unknown: the running slot is the one booted, as
  // the note added by ab_preview_build tells the reader.
  boot_state boot{ab.running, false, 0, false};
  if (preview->env_known) {
    std::unique_ptr<ab_env> env(new ab_env(*copies));
    preview->status = ab_env_state(ab, env.get(), &boot);
    if (preview->status != kStatusOk) {
      preview->outcome = kAbPreviewRefused;
      return;
    }
  }
  const bool dumped = device.flash != nullptr && !device.flash->empty();
  const int running = ab.running;
  // Without a dump this is false, so the decision is made as if the running slot did not hold the
  // update; the note below says so.
  const bool holds =
      dumped && dump_holds(table, layout, plan, seal,
                           ab.record.slot_entries[running], *device.flash);
  if (!dumped)
    preview->notes.push_back(
        format("note: the flash is not given (--flash-image): assumed slot "
               "%c running does not hold this update",
               kSlotNames[running]));
  // ab is a reference into *preview, so whatever ab_decide changes in it is still there for the
  // later steps. kAbDone means there is only a confirmation to make, kAbSetBack goes on to a
  // possible boot setting, and any status other than these and kStatusOk is a refusal.
  const int decided = ab_decide(&ab, boot, holds);
  if (decided == kAbDone) {
    preview->outcome = kAbPreviewConfirm;
    if (preview->env_known)
      preview->status = setting(ab, kBootConfirm, copies);
    if (preview->status != kStatusOk)
      preview->outcome = kAbPreviewRefused;
    return;
  }
  if (decided != kStatusOk && decided != kAbSetBack) {
    preview->outcome = kAbPreviewRefused;
    preview->status = decided;
    return;
  }
  // The environment names the slot to be written: set back unless that
  // slot holds the update already (known from the dump only).
  if (decided == kAbSetBack && !dumped)
    preview->notes.push_back(
        format("note: assumed slot %c does not hold this update either",
               kSlotNames[ab.target]));
  // The boot is left alone only if the dump proves that the target slot holds its entries already.
  // Without a dump that cannot be known, so the setting is simulated.
  if (decided == kAbSetBack &&
      !(dumped &&
        dump_holds(table, layout, plan, seal, ab.entries, *device.flash)))
    preview->status = setting(ab, kBootBack, copies);
  if (preview->status != kStatusOk)
    preview->outcome = kAbPreviewRefused;
}

}  // namespace

void ab_preview_build(const image_table_view& table,
                      const flash_layout& layout,
                      const seal_status& seal,
                      const ab_device& device,
                      update_plan* plan,
                      ab_preview* preview) {
  *preview = ab_preview{};
  // Returning here leaves *plan as it was and *preview at its defaults, so an update without
  // slots, or one whose plan has failed already, is not changed by the preview.
  if (device.running < 0 || !plan->table_ok || !seal.valid ||
      (seal.flags & kSealSlots) == 0 || plan->status != kStatusOk)
    return;
  ab_run& ab = preview->ab;
  if (slot_record_read(table, layout.head, &ab.record) != 0)
    return;
  // As ab_check sets it up from the seal and the command line.
  preview->on = true;
  ab.slots = true;
  ab.active_obsolete = (seal.flags & kSealEnvActiveObsolete) != 0;
  ab.release = seal.release;
  ab.downgrade = seal.downgrade;
  ab.retry = (seal.flags & kSealRetry) != 0;
  // Two hex digits for each digest byte, plus the terminating zero.
  char hex[2 * kSha256Bytes + 1];
  table_seal_hex(table_seal_read(table).digest, hex);
  format_text(ab.trial, sizeof ab.trial, "fwtrial=%s", hex);
  ab.running = device.running;
  // Slots are numbered 0 and 1, so running 0 gives target 1 and the reverse.
  ab.target = 1 - device.running;
  const bool dumped = device.flash != nullptr && !device.flash->empty();
  preview->env_known = dumped || !device.copies[0].empty();
  std::unique_ptr<ab_env> copies(new ab_env{});
  if (preview->env_known)
    copies_of(ab, layout, device, copies.get());
  else
    preview->notes.push_back(
        format("note: the environment's copies are not given (--env-copy, or "
               "--flash-image): assumed fwslot=%c, not on trial, no confirmed "
               "release; its refusals and the copy written are not known",
               kSlotNames[ab.running]));

  report_catch c;
  catch_begin(&c);
  decide(table, layout, seal, device, *plan, copies.get(), preview);
  preview->before = catch_end(&c);
  // With the copies unknown decide skips the setting and its line, so a line with N for the copy
  // number is added instead.
  if (preview->outcome == kAbPreviewConfirm && !preview->env_known)
    preview->before += format(
        "slot %c confirmed: environment copy N written, or unchanged (the "
        "copies are not given)\n",
        kSlotNames[ab.running]);
  // Must follow decide: a set-back made there is already in copies, and the switch starts from
  // that state. If the switch is refused, the outcome stays kAbPreviewWrite and only the status
  // records it.
  if (preview->outcome == kAbPreviewWrite) {
    if (preview->env_known) {
      catch_begin(&c);
      preview->status = setting(ab, kBootSwitch, copies.get());
      preview->after = catch_end(&c);
    } else {
      preview->after = format(
          "boot switched to slot %c: environment copy N written (N: the "
          "copy that is not current; the copies are not given)\n",
          kSlotNames[ab.target]);
    }
  }
  // The entries the run places: the target's, or none.
  std::vector<plan_entry> placed;
  // A refusal or a confirmation leaves the plan with no entries. The overlap is then searched
  // again, since the earlier result covered entries that may be gone.
  for (const plan_entry& e : plan->entries)
    if (preview->outcome == kAbPreviewWrite && ab_places(ab, e.p))
      placed.push_back(e);
  plan->entries = placed;
  plan_find_overlap(*plan, &plan->overlap);
}

// A failure found by the preview goes before the plan's own status; a preview that is not on has
// no say.
int ab_preview_status(const update_plan& plan, const ab_preview& preview) {
  if (preview.on && preview.status != kStatusOk)
    return preview.status;
  return plan.status;
}

// Prints in the order of the run: the decision's lines, the entries, then the boot switch. Refused
// and confirmed runs end early, as they place no entries.
void report_ab_plan(FILE* out,
                    const flash_layout& layout,
                    const update_plan& plan,
                    const ab_preview& preview) {
  report_partitions(out, layout);
  std::fputs("plan:\n", out);
  for (const std::string& note : preview.notes)
    std::fprintf(out, "%s\n", note.c_str());
  std::fputs(preview.before.c_str(), out);
  const int status = ab_preview_status(plan, preview);
  if (preview.outcome == kAbPreviewRefused) {
    std::fprintf(out,
                 "result: fwupdate refuses the update before any erase, "
                 "status %d, exit status %d\n",
                 status, plan_exit_status(status));
    return;
  }
  if (preview.outcome == kAbPreviewConfirm) {
    std::fprintf(out, "result: fwupdate writes no slot, exit status %d\n",
                 plan_exit_status(status));
    return;
  }
  report_plan_entries(out, plan);
  if (plan.status == kStatusOk)
    std::fputs(preview.after.c_str(), out);
  // The slot was placed but the switch was refused, so the plan's own result, which knows nothing
  // of the switch, would read as a success.
  if (plan.status == kStatusOk && preview.status != kStatusOk)
    std::fprintf(out,
                 "result: fwupdate places slot %c but does not switch the "
                 "boot, status %d, exit status %d\n",
                 kSlotNames[preview.ab.target], status,
                 plan_exit_status(status));
  else
    report_plan_result(out, plan);
}
