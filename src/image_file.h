// The updater's own executable file, checked before its table is read: a
// copy cut short in transit would leave parts of the program and its
// table unbacked by the file.
#pragma once

#include <cstdint>

#include "table_check.h"

// The file bytes that the loadable segments of the running program need:
// the largest p_offset + p_filesz over its PT_LOAD program headers.
uint64_t image_file_needed();

// 0 when /proc/self/exe holds at least `needed` bytes, otherwise (also
// when it cannot be opened or sized) -1 with one line (no newline) in
// *problem.
int image_file_check(uint64_t needed, char (&problem)[kTableProblemChars]);
