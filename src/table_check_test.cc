/*
 * Runs image_table_check on tables built in memory and compares both its status and its exact
 * message. Most cases come in pairs around a limit: the largest value that is accepted and the
 * smallest that is refused. make_table lays the bytes out, and the table size is given apart from
 * the entries so that the two can disagree.
 */
#include "table_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A table and payload in the embedded layout.
std::vector<unsigned char> make_table(uint32_t table_size,
                                      const std::vector<image_entry>& entries,
                                      size_t payload_length) {
  // Unused bytes stay zero. Entries are copied in without a bounds check, so a case must not list
  // more than the area and payload can hold.
  std::vector<unsigned char> bytes(kPayloadOffset + payload_length, 0);
  std::memcpy(bytes.data(), &table_size, sizeof table_size);
  for (size_t k = 0; k < entries.size(); ++k)
    std::memcpy(bytes.data() + kFirstEntryOffset + kEntryBytes * k, &entries[k],
                sizeof(image_entry));
  return bytes;
}

struct check_case {
  const char* name;
  uint32_t table_size;
  std::vector<image_entry> entries;
  size_t payload_length;
  const char* problem;  // empty when the table is accepted
};

TEST(TableCheck, RefusesWhatWouldReadOrWriteOutOfBounds) {
  // The initializers follow image_entry's order: reservation, data offset, size, first and last
  // flash address. This entry fills its range exactly, 0x1000 bytes in 0x1000 to 0x1fff.
  const image_entry ok{0x12345678, 0, 0x1000, 0x1000, 0x1fff};
  // Data at 0x10 of 0xff0 bytes ends at 0x1000, the payload's end, and is accepted; 0xff1 bytes
  // are one too many. A table size of 500 holds 25 entries, while 501 would start another at index
  // 500. Where a bad entry follows a good one, the message must name index 20.
  const check_case cases[] = {
      {"a well-formed entry", 20, {ok}, 0x1000, ""},
      {"no entries", 0, {}, 0, ""},
      {"data ending exactly at the payload's end",
       20,
       {{0, 0x10, 0xff0, 0, 0xfff}},
       0x1000,
       ""},
      {"an erase-only entry's offset is not data",
       20,
       {{0, 0xffffffffu, 0, 0, 0xfff}},
       0,
       ""},
      {"reservations are not interpreted",
       20,
       {{0xffffffffu, 0, 0x10, 0, 0xfff}},
       0x10,
       ""},
      {"25 entries fill the table area", 500, std::vector<image_entry>(25, ok),
       0x1000, ""},
      {"a table size of 30 checks the second entry whole",
       30,
       {ok, {0, 0, 0x10, 0x2000, 0x1fff}},
       0x1000,
       "Image table refused: index:20 flash end address 0x00001fff lies "
       "below flash start address 0x00002000."},
      {"a 26th entry would be read from the payload", 501,
       std::vector<image_entry>(25, ok), 0x1000,
       "Image table refused: index:500 lies outside the 512-byte table area "
       "(table size 0x000001f5)."},
      {"data past the payload",
       20,
       {{0, 0x10, 0xff1, 0, 0xfff}},
       0x1000,
       "Image table refused: index:0 data 0x00000010 + 0x00000ff1 runs past "
       "the payload of 0x00001000 bytes."},
      {"data whose end wraps in 32 bits",
       40,
       {ok, {0, 0xfffff000u, 0x1000, 0, 0xfff}},
       0x1000,
       "Image table refused: index:20 data 0xfffff000 + 0x00001000 runs past "
       "the payload of 0x00001000 bytes."},
      {"data larger than its range",
       20,
       {{0, 0, 0x1001, 0x1000, 0x1fff}},
       0x2000,
       "Image table refused: index:0 size 0x00001001 is larger than its "
       "range of 0x00001000 bytes."},
      {"an end address that wraps",
       20,
       {{0, 0, 0, 0xfffff000u, 0xffffffffu}},
       0,
       "Image table refused: index:0 flash end address 0xffffffff wraps "
       "past the last flash address."},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = make_table(c.table_size, c.entries, c.payload_length);
    char problem[kTableProblemChars];
    const int status = image_table_check({bytes.data(), bytes.size()}, problem);
    // The expected status follows from the message: an empty one means 0, so a case cannot state
    // the two inconsistently.
    EXPECT_EQ(status, *c.problem ? -1 : 0);
    EXPECT_STREQ(problem, c.problem);
  }
}

TEST(TableCheck, RefusesATableShorterThanItsTableArea) {
  const std::vector<unsigned char> bytes(100, 0);
  char problem[kTableProblemChars];
  EXPECT_EQ(image_table_check({bytes.data(), bytes.size()}, problem), -1);
  EXPECT_STREQ(problem,
               "Image table refused: the table is 100 bytes, shorter than its "
               "512-byte table area.");
}

}  // namespace
