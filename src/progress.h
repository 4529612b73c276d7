// The progress line of a sealed run on standard error: phase, bytes done
// of the entry's total and a percentage, rewritten in place. Shown only
// when standard error is a terminal; nothing it does touches a device,
// so the device calls are the same with or without it.
#pragma once

#include <cstdint>

// The phases, padded to one width.
constexpr char kPhaseRead[] = "read  ";
constexpr char kPhaseErase[] = "erase ";
constexpr char kPhaseWrite[] = "write ";
constexpr char kPhaseVerify[] = "verify";

// What the line counts of an entry, or of one piece of it: its data
// bytes, or, when the entry is erase-only, the bytes of its range. Of a
// piece whose first `at` bytes hold their data, that many count, never
// more than the piece's own.
constexpr uint32_t progress_bytes(bool erase_only,
                                  uint32_t data,
                                  uint32_t range,
                                  uint32_t at = UINT32_MAX) {
  const uint32_t all = erase_only ? range : data;
  return at < all ? at : all;
}

struct progress_line {
  bool shown;        // standard error is a terminal
  uint32_t total;    // the entry's progress_bytes
  uint32_t base;     // bytes of the entry's earlier pieces
  int last_percent;  // -1 before the first line
  const char* last_phase;
};

// Starts an entry's line; shown only if `shown`.
void progress_begin(progress_line* p, bool shown, uint32_t total);

// Shows `phase` with base + piece_done bytes done. The percentage never
// falls and stays below 100 until progress_end.
void progress_show(progress_line* p, const char* phase, uint32_t piece_done);

// Shows 100% and ends the line.
void progress_end(progress_line* p);

// Ends a line cut short by a failure, before the failure's own line is
// printed, so that that line, when the report goes to the same terminal,
// starts on a line of its own. p may be null (no line).
void progress_stop(progress_line* p);

// The percentage shown for `done` of `total`: rising with done, 100 only
// when `finished`.
constexpr int progress_percent(uint32_t done, uint32_t total, bool finished) {
  if (finished)
    return 100;
  if (total == 0)
    return 0;
  const uint64_t percent = uint64_t{done} * 100 / total;
  return percent > 99 ? 99 : static_cast<int>(percent);
}
