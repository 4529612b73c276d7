// The preview of an A/B table (src/ab_update.h): which slot the run
// writes, and the switch, confirmation or refusal it meets, decided by the
// updater's own functions (ab_env_state, ab_decide, ab_env_setting) from
// what the preview is given: the running slot, and the environment's
// copies and the slots' contents as dumps. The lines are the updater's,
// as its report() prints them; what no dump tells is assumed and said.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ab_update.h"
#include "flash_layout.h"
#include "image_table.h"
#include "seal_preview.h"
#include "update_plan.h"

// What the preview knows of the device besides /proc/mtd.
struct ab_device {
  int running = -1;  // 0 a, 1 b; -1 not given
  // The flash dumped (the partitions back to back), or empty.
  const std::vector<unsigned char>* flash = nullptr;
  // The environment's copies as dumped (each from the copy's first byte),
  // or both empty; given, they take the place of the flash dump's.
  std::vector<unsigned char> copies[2];
};

// The preview's outcome of an A/B run.
constexpr int kAbPreviewWrite = 0;    // the other slot written, then switched
constexpr int kAbPreviewConfirm = 1;  // the running slot holds the update
constexpr int kAbPreviewRefused = 2;  // refused before any erase

struct ab_preview {
  bool on = false;  // an A/B table whose running slot is given
  ab_run ab{};      // running, target and the slot record
  int outcome = kAbPreviewWrite;
  int status = 0;  // the run's status when refused
  bool env_known = false;
  std::vector<std::string> notes;  // what is assumed, one line each
  std::string before;              // the updater's lines before the first entry
  std::string after;               // and after the last: the switch
};

// Decides the run of an A/B table whose plan (plan_build, then
// plan_apply_seal) holds every entry: for a run that writes, the plan
// keeps the target slot's entries only; for a confirmation or a refusal,
// none. Nothing for a table without slots, a refused table or an unknown
// running slot (preview->on false). The updater's lines are caught from
// its report as they are printed: standard output is flushed first.
void ab_preview_build(const image_table_view& table,
                      const flash_layout& layout,
                      const seal_status& seal,
                      const ab_device& device,
                      update_plan* plan,
                      ab_preview* preview);

// The plan's text for an A/B run, in place of report_plan's after the
// partitions: the notes, the updater's lines, the target's entries, the
// switch and the result.
void report_ab_plan(FILE* out,
                    const flash_layout& layout,
                    const update_plan& plan,
                    const ab_preview& preview);

// The run's status: the refusal's, the plan's failure or 0.
int ab_preview_status(const update_plan& plan, const ab_preview& preview);
