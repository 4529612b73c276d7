// The /proc/mtd parsing on arbitrary bytes. Whatever the text, the parse
// ends, succeeds (the map may be empty) or refuses the listing, and yields
// partitions that lie back to back from address 0 with devices numbered
// by their ordinal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_check.h"
#include "mtd_partitions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelk_mtd_info* head = reinterpret_cast<pelk_mtd_info*>(0x1);
  listing_problem problem;
  const int status = pelk_parse_mtd_info(reinterpret_cast<const char*>(data),
                                         size, &head, problem);

  FUZZ_CHECK(status == kStatusOk || status == kStatusRefused ||
             status == kStatusNoMemory);
  if (status != kStatusOk)
    FUZZ_CHECK(head == nullptr);

  // The header ends at the first newline and every record is one data
  // line after it, the last one perhaps unterminated: at most as many
  // records as newlines.
  size_t newlines = 0;
  for (size_t i = 0; i < size; ++i)
    newlines += data[i] == '\n';

  uint32_t expected_start = 0;
  int n = 0;
  for (const pelk_mtd_info* p = head; p; p = p->next, ++n) {
    FUZZ_CHECK(static_cast<size_t>(n) < newlines);
    FUZZ_CHECK(p->start == expected_start);
    FUZZ_CHECK(p->start <= p->end);
    char path[32];
    std::snprintf(path, sizeof path, "/dev/mtd%d", n);
    FUZZ_CHECK(p->dev_path != nullptr);
    FUZZ_CHECK(std::strcmp(p->dev_path, path) == 0);
    expected_start = p->end;
  }
  // The records' pages are mapped for the list alone and given back here
  // (the unit tests check that none stays mapped).
  FUZZ_CHECK(pelk_destroy_mtd_info(head) == 0);
  return 0;
}
