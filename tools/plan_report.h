// The preview's text: the table as the updater reports it, and the plan.
#pragma once

#include <cstdio>

#include "flash_layout.h"
#include "image_table.h"
#include "update_plan.h"

// The table in the updater's report format ("image table size:...", then
// per entry "index:..." and its five lines), then the table check's
// verdict: the updater's refusal line, or "Image table well-formed: ...".
// Entries are listed while they lie within the file, up to the first one
// outside the 512-byte table area.
void report_table(FILE* out, const image_table_view& table);

// The partitions as "partitions:" and a line each.
void report_partitions(FILE* out, const flash_layout& layout);

// Every piece of the plan in order, with the failure line the updater
// would print and the overlap found.
void report_plan_entries(FILE* out, const update_plan& plan);

// The run's "result:" line, and a note when erase sizes are unknown.
void report_plan_result(FILE* out, const update_plan& plan);

// The partitions, then every piece of the plan in order, the failure line
// the updater would print, and the run's result.
void report_plan(FILE* out,
                 const flash_layout& layout,
                 const update_plan& plan);
