// What the preview says about a table's seal, and what a sealed run would
// change on a device whose flash is given as a dump: per piece the blocks
// that differ and those that already hold their data, decided by the
// updater's own walk over the blocks (src/block_walk.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "block_walk.h"
#include "flash_layout.h"
#include "image_table.h"
#include "table_check.h"
#include "update_plan.h"

struct seal_status {
  bool present;
  bool valid;
  uint32_t flags;       // as stored
  std::string digest;   // the stored digest in hex
  std::string problem;  // the updater's refusal line, if not valid
  bool skip_unchanged;  // what the updater will do
  bool verify;
  bool bound;           // the seal's flags name a binding record
  std::string binding;  // what it records, as lines, or its problem
  uint32_t release;     // a valid A/B seal's release; 0: none recorded
  bool downgrade;       // and taken over a newer confirmed release
};

seal_status seal_status_of(const image_table_view& table);

// "seal: ..." line(s) for the table, and what it is bound to.
void report_seal(FILE* out, const seal_status& seal);

// What a sealed updater does on `layout` before any device, after the
// plan was built: it refuses a damaged seal, a device that its binding
// does not name (checked when `compatible` is given), a layout other
// than the one its binding records, and a table with an entry that cannot
// be placed; an A/B table also when its environment copies lie past the
// bound partitions, its slot record does not fit, or a copy is not whole
// erase blocks. Each refusal replaces the plan with the updater's refusal
// line and status.
struct device_compatible {
  bool given;    // known at all; otherwise not checked
  bool present;  // the device has /proc/device-tree/compatible
  // Its bytes; more than kMaxDeviceCompatible: longer than the updater
  // reads, refused as it refuses it.
  std::vector<unsigned char> bytes;
};

void plan_apply_seal(const image_table_view& table,
                     const flash_layout& layout,
                     const seal_status& seal,
                     const device_compatible& compatible,
                     update_plan* plan);

// What a sealed run would do to one piece.
using piece_prediction = piece_work;

// Per plan piece (in the plan's order, pieces that would fail left out)
// what a run on the dumped flash erases and writes. A plain table, or a
// seal without skip-unchanged, erases and writes every block. 0, or -1
// with *error when the dump is shorter than the partitions.
int predict_flash(const image_table_view& table,
                  const flash_layout& layout,
                  const update_plan& plan,
                  const seal_status& seal,
                  const std::vector<unsigned char>& image,
                  std::vector<piece_prediction>* pieces,
                  std::string* error);

void report_prediction(FILE* out,
                       const update_plan& plan,
                       const std::vector<piece_prediction>& pieces);
