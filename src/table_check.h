// The check of a whole image table before anything is erased.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_table.h"

constexpr size_t kTableProblemChars = 160;

// 0 when every entry the driver will read is well-formed; otherwise -1
// with one line (no newline) describing the first problem in *problem.
int image_table_check(const image_table_view& table,
                      char (&problem)[kTableProblemChars]);
