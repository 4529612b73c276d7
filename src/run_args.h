// The updater's options, and what --help and --check print besides the
// run's own lines. One option at most, `--` ends them and nothing may
// follow it; without one the program runs the update as it always has.
// Anything else is refused before anything is opened.
#pragma once

#include <cstdint>

#include "ab_update.h"
#include "image_table.h"
#include "mtd_device.h"
#include "mtd_partitions.h"

enum run_mode { kModeRun, kModeCheck, kModeHelp, kModeVersion, kModeRefused };

constexpr int kExitUsage = 2;  // the exit status of a refused argument

// The mode the arguments ask for. Reads argv only; a refused argument
// gets its line printed (kModeRefused).
run_mode run_args_mode(int argc, char** argv);

// --help's account of a checked table (seal_flags 0 for a plain one):
// how it is placed, its binding and slots as recorded, every entry.
void help_table(const image_table_view& table, bool sealed, uint32_t flags);

// --help's last lines: the options.
extern const char kHelpOptions[];

// --check's plan, once every check before the first erase has passed:
// each piece of every entry the run places, its device and range, and for
// a skip-unchanged table whether it holds its data already (read only);
// then the A/B switch, if any, and the line that says the check passed.
// `mode` is null for a plain table; `confirmed`: the running slot holds
// the update, and no entry is placed. 0, or the status of a device that
// cannot be read.
int check_plan(const image_table_view& table,
               const pelk_mtd_info* partitions,
               const update_mode* mode,
               const ab_run& ab,
               bool confirmed);
