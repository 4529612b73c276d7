/*
 * Draws the progress line on standard error. progress_begin resets the state; progress_show and
 * progress_end then go through show, which redraws only for a higher percentage or a new phase,
 * and progress_stop adds the newline that a cut-off line lacks.
 */
#include "progress.h"

#include <unistd.h>

#include "report.h"

namespace {

void show(progress_line* p, const char* phase, uint32_t done, bool finished) {
  const int percent = progress_percent(done, p->total, finished);
  // Phases are compared by address: a phase counts as unchanged only when the same array is passed
  // again.
  if (!p->shown || (percent <= p->last_percent && phase == p->last_phase))
    return;
  // After 60% in one phase, a new phase at 30% still shows 60%.
  if (percent > p->last_percent)
    p->last_percent = percent;
  p->last_phase = phase;
  char line[96];
  const size_t length =
      format_text(line, sizeof line, "\r%s %u of %u bytes %3d%%%s", phase,
                  finished ? p->total : done, p->total, p->last_percent,
                  finished ? "\n" : "");
  // A line that didn't fit is sent as zero bytes, not in part.
  if (write(STDERR_FILENO, line, length < sizeof line ? length : 0) < 0)
    p->shown = false;
}

}  // namespace

void progress_begin(progress_line* p, bool shown, uint32_t total) {
  *p = {shown, total, 0, -1, nullptr};
}

void progress_show(progress_line* p, const char* phase, uint32_t piece_done) {
  show(p, phase, p->base + piece_done, false);
}

void progress_end(progress_line* p) {
  show(p, "done  ", p->total, true);
}

void progress_stop(progress_line* p) {
  if (p && p->shown && p->last_percent >= 0 &&
      write(STDERR_FILENO, "\n", 1) < 0)
    p->shown = false;
}
