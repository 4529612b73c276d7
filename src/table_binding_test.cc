/*
 * Builds small image tables in memory and checks that a binding record is read back intact,
 * refused when damaged, and compared properly with what a device reports. The bytes come from
 * bound_table, pass through table_binding_read, and the resulting table_binding goes to the check
 * for compatible strings, layout or environment copies. Helpers turn a status of 0 into an empty
 * string and a refusal into its text, so the tests compare whole messages. No seal is written into
 * these tables; the binding functions are called directly.
 */
#include "table_binding.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot_slot.h"
#include "mtd_partitions.h"

namespace {

// Appends v low byte first, whatever the host's byte order: 0x1000 becomes 00 10 00 00.
void put(std::vector<unsigned char>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A table area, 0x100 payload bytes of data, then a record of the
// compatible string and the partitions (size, erase size, name).
struct recorded {
  uint32_t size, erasesize;
  std::string name;
};

// Record format: two 32-bit counts (compatible length, number of partitions), the compatible
// bytes, then for each partition three 32-bit words and its name. Strings carry no terminator, so
// their lengths alone tell where the next field starts. An empty compatible or an empty parts list
// is written as a count of 0.
std::vector<unsigned char> bound_table(const std::string& compatible,
                                       const std::vector<recorded>& parts) {
  std::vector<unsigned char> bytes(kPayloadOffset + 0x100, 0);
  std::vector<unsigned char> record;
  put(&record, static_cast<uint32_t>(compatible.size()));
  put(&record, static_cast<uint32_t>(parts.size()));
  record.insert(record.end(), compatible.begin(), compatible.end());
  for (const recorded& p : parts) {
    put(&record, p.size);
    put(&record, p.erasesize);
    put(&record, static_cast<uint32_t>(p.name.size()));
    record.insert(record.end(), p.name.begin(), p.name.end());
  }
  // The locator's offset counts from the start of the payload, so 0x100 places the record at byte
  // 512 + 256 = 768, the end of bytes before the record is appended. Its length is taken once the
  // record is complete.
  const table_binding_locator locator{
      {'F', 'W', 'B', 'I', 'N', 'D', '\r', '\n'},
      0x100,
      static_cast<uint32_t>(record.size())};
  std::memcpy(bytes.data() + kBindingLocatorOffset, &locator, sizeof locator);
  bytes.insert(bytes.end(), record.begin(), record.end());
  return bytes;
}

// Returns an empty string when the record is taken, otherwise the refusal. The buffer is read only
// on failure, so it needs no initial value.
std::string read(const std::vector<unsigned char>& bytes,
                 table_binding* binding) {
  char problem[kTableProblemChars];
  return table_binding_read({bytes.data(), bytes.size()}, binding, problem) == 0
             ? ""
             : problem;
}

TEST(TableBinding, RecordReadsBackAndDamageIsRefused) {
  const std::vector<unsigned char> good = bound_table(
      "acme,board-2", {{0x4000, 0x1000, "boot"}, {0x8000, 0x1000, "kernel"}});
  table_binding b;
  ASSERT_EQ(read(good, &b), "");
  EXPECT_EQ(std::string(b.compatible, b.compatible_length), "acme,board-2");
  ASSERT_EQ(b.partitions, 2u);
  // The record has no index: table_binding_next moves the cursor over one variable-length
  // partition, so partitions must be taken in order, and no more than b.partitions times.
  const unsigned char* at = b.first;
  const binding_partition p0 = table_binding_next(&at);
  const binding_partition p1 = table_binding_next(&at);
  EXPECT_EQ(std::string(p0.name, p0.name_length), "boot");
  EXPECT_EQ(p1.size, 0x8000u);
  EXPECT_EQ(p1.erasesize, 0x1000u);
  EXPECT_EQ(std::string(p1.name, p1.name_length), "kernel");

  // Every way the locator or the record can fail to hold together is
  // refused without reading past the section.
  const size_t record = kPayloadOffset + 0x100;
  // Each case changes one byte of the good section or drops its last. Offset byte 9 turns 0x100
  // into 0x1000, beyond a payload of 0x136 bytes. A length raised by one shifts what follows: with
  // the first name's length at 5 instead of 4, the second partition's name length is read as
  // 0x6b000000, far past the record.
  const struct {
    const char* what;
    size_t at;
    unsigned char value;
    bool drop_last;
  } cases[] = {
      {"magic", kBindingLocatorOffset + 2, 'X', false},
      {"offset past the payload", kBindingLocatorOffset + 9, 0x10, false},
      {"length one short", kBindingLocatorOffset + 12, 0x35, false},
      {"length one long, past the section", kBindingLocatorOffset + 12, 0x37,
       false},
      {"compatible longer than allowed", record, 0x80, false},
      {"compatible running into the partitions", record, 0x0d, false},
      {"more partitions than allowed", record + 4, 0x41, false},
      {"more partitions than recorded", record + 4, 3, false},
      {"a name running past the record", record + 8 + 12 + 8, 5, false},
      {"section cut short", 0, 0, true},
  };
  // 8 bytes of counts, 12 of compatible, 12 + 4 for boot and 12 + 6 for kernel make 54, or 0x36.
  // The cases with 0x35 and 0x37 are off by exactly one only while this holds; a changed string
  // above needs new numbers there.
  ASSERT_EQ(good.size() - record, 0x36u);
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one damage from hiding another.
    std::vector<unsigned char> bad = good;
    if (c.drop_last)
      bad.pop_back();
    else
      bad[c.at] = c.value;
    EXPECT_EQ(read(bad, &b),
              "Image table refused: the seal's binding record is damaged.")
        << c.what;
  }
}

// Binds a table to "acme,board-2" without partitions and checks it against a device list. The
// length is separate from the string because negative values stand for a list that could not be
// had: -1 when there is none, -2 when it is over the size limit.
std::string compatible_problem(const std::string& listed, long length) {
  const std::vector<unsigned char> bytes = bound_table("acme,board-2", {});
  table_binding b;
  EXPECT_EQ(read(bytes, &b), "");
  char problem[kTableProblemChars];
  return binding_check_compatible(b, listed.data(), length, problem) == 0
             ? ""
             : problem;
}

TEST(TableBinding, CompatibleMustBeAWholeStringOfTheList) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes that separate the strings; a plain literal would end at the
  // first one. The match is the second string, after one that merely begins with the recorded
  // name.
  const std::string later = "acme,board-2-rev3\0acme,board-2\0"s;
  EXPECT_EQ(compatible_problem(later, static_cast<long>(later.size())), "");
  const std::string longer = "acme,board-2-rev3\0"s;
  EXPECT_EQ(compatible_problem(longer, static_cast<long>(longer.size())),
            "Image table refused: compatible \"acme,board-2\" recorded, "
            "\"acme,board-2-rev3\" on this device.");
  // A list cut by the reader's bound right after "acme,board-2": the
  // string was longer, and is no string at all.
  const std::string cut = "acme,other\0acme,board-2-rev3\0"s;
  // "acme,other" and its zero take 11 bytes and "acme,board-2" 12 more, so 23 ends the list just
  // before "-rev3". With no zero byte inside the bound, the last piece must not count as a match.
  EXPECT_EQ(compatible_problem(cut, 23),
            "Image table refused: compatible \"acme,board-2\" recorded, "
            "\"acme,other\" on this device.");
  EXPECT_EQ(compatible_problem("", -1),
            "Image table refused: compatible \"acme,board-2\" recorded, no "
            "/proc/device-tree/compatible on this device.");
}

// The device's list read whole: a match anywhere in it holds, and a
// refusal names the device's first string in full, however long.
TEST(TableBinding, CompatibleListIsComparedWhole) {
  using namespace std::string_literals;
  std::string list;
  // Each string takes 15 bytes with its zero, so the loop stops after 40 of them, board-100 to
  // board-139, and the match begins at byte 600.
  for (int i = 0; list.size() < 600; ++i)
    list += "acme,board-" + std::to_string(100 + i) + '\0';
  list += "acme,board-2\0"s;
  EXPECT_EQ(compatible_problem(list, static_cast<long>(list.size())), "");

  const std::string first(200, 'c');
  const std::string other = first + '\0' + "acme,other" + '\0';
  EXPECT_EQ(compatible_problem(other, static_cast<long>(other.size())),
            "Image table refused: compatible \"acme,board-2\" recorded, \"" +
                first + "\" on this device.");
  EXPECT_EQ(compatible_problem("", -2),
            "Image table refused: compatible \"acme,board-2\" recorded, a "
            "/proc/device-tree/compatible of more than 4096 bytes on this "
            "device.");
}

// Formats one line as /proc/mtd does. The erase size is passed as text so that a test can choose
// its digits, and the name is appended outside head, so its length is not bounded by those 64
// bytes.
std::string listing_line(int n,
                         uint32_t size,
                         const char* erasesize,
                         const std::string& name) {
  char head[64];
  std::snprintf(head, sizeof head, "mtd%d: %08x %s \"", n, size, erasesize);
  return head + name + "\"\n";
}

// The layout is compared with the map that the one reader of /proc/mtd
// builds: its sizes, erase sizes and names, as many lines as there are.
std::string layout_problem(const std::vector<recorded>& parts,
                           const std::string& listing) {
  // The empty compatible leaves the layout as the one thing to compare.
  const std::vector<unsigned char> bytes = bound_table("", parts);
  table_binding b;
  EXPECT_EQ(read(bytes, &b), "");
  pelk_mtd_info* head = nullptr;
  listing_problem why;
  EXPECT_EQ(pelk_parse_mtd_info(listing.data(), listing.size(), &head, why), 0)
      << why;
  char problem[kTableProblemChars];
  // The message is copied into out while the parsed list still exists; the list is destroyed only
  // after the check has finished with it.
  const std::string out =
      binding_check_layout(b, head, problem) == 0 ? "" : problem;
  pelk_destroy_mtd_info(head);
  return out;
}

TEST(TableBinding, LayoutOfManyLongNamesAndEraseSizesAsListed) {
  std::vector<recorded> parts;
  std::string listing = "dev:    size   erasesize  name\n";
  for (int i = 0; i < 50; ++i) {
    // Names are 60 characters long. The letter repeats after 26 partitions, but the number at the
    // end (10 to 59) keeps each name unique, so the find calls below hit the intended line.
    const std::string name = std::string(58, 'a' + static_cast<char>(i % 26)) +
                             std::to_string(10 + i);
    parts.push_back({0x10000, 0x1000, name});
    listing += listing_line(i, 0x10000, "00001000", name);
  }
  EXPECT_EQ(layout_problem(parts, listing), "");

  // An erase size with a leading zero more is the same erase size.
  std::string zeros = listing;
  // Searching from "mtd7:" selects the line, and the space and quote in the pattern select the
  // erase size rather than the partition size before it. Eight digits are then replaced by nine.
  const size_t at = zeros.find("00001000 \"", zeros.find("mtd7:"));
  zeros.replace(at, 8, "000001000");
  EXPECT_EQ(layout_problem(parts, zeros), "");

  std::string renamed = listing;
  // Changes three characters in the last of 50 lines, so a comparison that stopped early would
  // miss it.
  renamed.replace(renamed.find(parts[49].name), 3, "zzz");
  EXPECT_EQ(layout_problem(parts, renamed),
            "Image table refused: mtd49 name \"" + parts[49].name +
                "\" recorded, \"zzz" + parts[49].name.substr(3) +
                "\" on this device.");

  std::string no_erasesize = listing;
  // Nine characters go, the eight digits and the space after them. The line still parses, but with
  // an erase size of 0, which must be refused as a mismatch and not taken as unknown.
  no_erasesize.replace(
      no_erasesize.find("00001000 \"", no_erasesize.find("mtd3:")), 9, "");
  EXPECT_EQ(layout_problem(parts, no_erasesize),
            "Image table refused: mtd3 \"" + parts[3].name +
                "\" erase size 0x00001000 recorded, 0x00000000 on this "
                "device.");
}

TEST(TableBinding, PartitionNamesMustMatchWhole) {
  const std::vector<recorded> kernel = {{0x4000, 0x1000, "boot"},
                                        {0x8000, 0x1000, "kernel"}};
  const std::vector<recorded> kernel2 = {{0x4000, 0x1000, "boot"},
                                         {0x8000, 0x1000, "kernel2"}};
  const auto listing = [](const std::string& boot, const std::string& k) {
    return "dev:    size   erasesize  name\n" +
           listing_line(0, 0x4000, "00001000", boot) +
           listing_line(1, 0x8000, "00001000", k);
  };
  // "kernel" is a prefix of "kernel2", and both directions are tried: a comparison bounded by
  // either name's length alone would accept one of them. The parts member is a reference, so the
  // two vectors must outlive the array.
  const struct {
    const char* what;
    const std::vector<recorded>& parts;
    std::string listed;
    const char* problem;
  } cases[] = {
      {"as recorded", kernel, listing("boot", "kernel"), ""},
      {"listed name longer", kernel, listing("boot", "kernel2"),
       "Image table refused: mtd1 name \"kernel\" recorded, \"kernel2\" on "
       "this device."},
      {"listed name shorter", kernel2, listing("boot", "kernel"),
       "Image table refused: mtd1 name \"kernel2\" recorded, \"kernel\" on "
       "this device."},
      {"no listed name", kernel, listing("", "kernel"),
       "Image table refused: mtd0 name \"boot\" recorded, \"\" on this "
       "device."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(layout_problem(c.parts, c.listed), c.problem) << c.what;
}

// A string from the table or the device never reaches the operator's
// terminal raw: control bytes, escape sequences, bytes past ASCII and
// the quote and backslash that would make the quoting ambiguous.
TEST(TableBinding, RefusalsShowRecordedAndDeviceStringsEscaped) {
  using namespace std::string_literals;
  // The recorded strings hold an escape byte, a quote, a backslash and a bell. The record itself
  // is valid, so reading succeeds; escaping matters only when a message is made.
  const std::vector<unsigned char> bytes =
      bound_table("ac\x1b[2Jme\"\\", {{0x4000, 0x1000, "bo\aot"}});
  table_binding b;
  ASSERT_EQ(read(bytes, &b), "");
  char problem[kTableProblemChars];
  // The literal is split because a hexadecimal escape takes as many digits as follow: written
  // together, \x9b would swallow the 31. The suffix applies to the joined literal, so the final
  // zero byte is counted.
  const std::string listed =
      "acme\x9b"
      "31m\0"s;
  ASSERT_EQ(binding_check_compatible(b, listed.data(),
                                     static_cast<long>(listed.size()), problem),
            -1);
  EXPECT_STREQ(problem,
               "Image table refused: compatible \"ac\\x1b[2Jme\\x22\\x5c\" "
               "recorded, \"acme\\x9b31m\" on this device.");
  EXPECT_EQ(layout_problem({{0x4000, 0x1000, "bo\aot"}},
                           "dev:    size   erasesize  name\n" +
                               listing_line(0, 0x4000, "00001000", "bo\rot")),
            "Image table refused: mtd0 name \"bo\\x07ot\" recorded, "
            "\"bo\\x0dot\" on this device.");
}

// An A/B table's environment copies must lie inside the recorded
// partitions: a layout bound through the slots only leaves the device
// free to put any partition where the copies are.
TEST(TableBinding, EnvironmentCopiesLieInsideTheRecordedPartitions) {
  const std::vector<recorded> parts = {{0x8000, 0x1000, "slot-a"},
                                       {0x8000, 0x1000, "slot-b"}};
  // The two partitions cover 0x0 to 0xffff. A copy of 0x1000 bytes at 0xf000 ends exactly at
  // 0x10000 and fits; at 0xf800 it would end at 0x10800. At 0xfffff800 the end is 0x100000800,
  // which cut to 32 bits would be 0x800 and look inside. Without a recorded layout there is
  // nothing to lie inside, so the last case passes. Messages count copies from 1.
  const struct {
    uint32_t copy[2];
    uint32_t size;
    bool layout;  // a layout is recorded, not only a compatible string
    const char* problem;
  } cases[] = {
      {{0x0, 0xf000}, 0x1000, true, ""},  // the last byte of mtd1
      {{0x10000, 0x11000},
       0x1000,
       true,
       "Image table refused: environment copy 1 at 0x00010000 is not inside "
       "the bound partitions mtd0..mtd1."},
      {{0x0, 0xf800},
       0x1000,
       true,
       "Image table refused: environment copy 2 at 0x0000f800 is not inside "
       "the bound partitions mtd0..mtd1."},
      // A copy whose end wraps past 4 GiB is not inside either.
      {{0x0, 0xfffff800},
       0x1000,
       true,
       "Image table refused: environment copy 2 at 0xfffff800 is not inside "
       "the bound partitions mtd0..mtd1."},
      {{0x10000, 0x11000}, 0x1000, false, ""},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes =
        bound_table("acme,board-2", c.layout ? parts : std::vector<recorded>{});
    // Only the copies' offsets and size are filled in, straight into the slot record's place in
    // the table area; its other fields stay zero.
    std::memcpy(
        bytes.data() + kSlotRecordOffset + offsetof(slot_record, env_copy),
        c.copy, sizeof c.copy);
    std::memcpy(
        bytes.data() + kSlotRecordOffset + offsetof(slot_record, env_size),
        &c.size, sizeof c.size);
    table_binding b;
    ASSERT_EQ(read(bytes, &b), "");
    char problem[kTableProblemChars];
    const int status =
        binding_check_environment(b, {bytes.data(), bytes.size()}, problem);
    EXPECT_EQ(status == 0 ? "" : std::string(problem), c.problem)
        << c.copy[0] << " " << c.copy[1];
  }
}

}  // namespace
