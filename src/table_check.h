// The check of a whole image table before anything is erased.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_table.h"

// The longest refusal line: a device's compatible string of up to
// kMaxDeviceCompatible bytes beside a recorded one, in full.
constexpr size_t kMaxDeviceCompatible = 4096;
constexpr size_t kTableProblemChars = 4 * kMaxDeviceCompatible + 512;

// 0 when every entry the driver will read is well-formed; otherwise -1
// with one line (no newline) describing the first problem in *problem.
int image_table_check(const image_table_view& table,
                      char (&problem)[kTableProblemChars]);
