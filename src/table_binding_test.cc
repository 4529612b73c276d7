#include "table_binding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mtd_listing.h"

namespace {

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
  const table_binding_locator locator{
      {'F', 'W', 'B', 'I', 'N', 'D', '\r', '\n'},
      0x100,
      static_cast<uint32_t>(record.size())};
  std::memcpy(bytes.data() + kBindingLocatorOffset, &locator, sizeof locator);
  bytes.insert(bytes.end(), record.begin(), record.end());
  return bytes;
}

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
  ASSERT_EQ(good.size() - record, 0x36u);
  for (const auto& c : cases) {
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
  const std::string later = "acme,board-2-rev3\0acme,board-2\0"s;
  EXPECT_EQ(compatible_problem(later, static_cast<long>(later.size())), "");
  const std::string longer = "acme,board-2-rev3\0"s;
  EXPECT_EQ(compatible_problem(longer, static_cast<long>(longer.size())),
            "Image table refused: compatible \"acme,board-2\" recorded, "
            "\"acme,board-2-rev3\" on this device.");
  // A list cut by the reader's bound right after "acme,board-2": the
  // string was longer, and is no string at all.
  const std::string cut = "acme,other\0acme,board-2-rev3\0"s;
  EXPECT_EQ(compatible_problem(cut, 23),
            "Image table refused: compatible \"acme,board-2\" recorded, "
            "\"acme,other\" on this device.");
  EXPECT_EQ(compatible_problem("", -1),
            "Image table refused: compatible \"acme,board-2\" recorded, no "
            "/proc/device-tree/compatible on this device.");
}

// A string from the table or the device never reaches the operator's
// terminal raw: control bytes, escape sequences, bytes past ASCII and
// the quote and backslash that would make the quoting ambiguous.
TEST(TableBinding, RefusalsShowRecordedAndDeviceStringsEscaped) {
  using namespace std::string_literals;
  const std::vector<unsigned char> bytes =
      bound_table("ac\x1b[2Jme\"\\", {{0x4000, 0x1000, "bo\aot"}});
  table_binding b;
  ASSERT_EQ(read(bytes, &b), "");
  char problem[kTableProblemChars];
  const std::string listed =
      "acme\x9b"
      "31m\0"s;
  ASSERT_EQ(binding_check_compatible(b, listed.data(),
                                     static_cast<long>(listed.size()), problem),
            -1);
  EXPECT_STREQ(problem,
               "Image table refused: compatible \"ac\\x1b[2Jme\\x22\\x5c\" "
               "recorded, \"acme\\x9b31m\" on this device.");
  char dev_path[] = "/dev/mtd0";
  const pelk_mtd_info partition{0, 0x4000, dev_path, nullptr};
  const listed_partition on_device{0x1000, 5, "bo\rot"};
  ASSERT_EQ(binding_check_layout(b, &partition, &on_device, 1, problem), -1);
  EXPECT_STREQ(problem,
               "Image table refused: mtd0 name \"bo\\x07ot\" recorded, "
               "\"bo\\x0dot\" on this device.");
}

TEST(MtdListing, ColumnsAsTheKernelWritesThemAndWhereTheyStop) {
  mtd_listing listing;
  const std::string text =
      "dev:    size   erasesize  name\n"
      "mtd0: 00040000 00010000 \"u-boot\"\n"
      "mtd1: 00010000 00001000 \"with \"quotes\" and spaces\"\n"
      "mtd2: 00200000 00010000\n"  // no name
      "mtd3: 00200000\n"           // no erase size: the end
      "mtd4: 00100000 00010000 \"data\"\n";
  std::memcpy(listing.text, text.data(), text.size());
  mtd_listing_parse(&listing, text.size());
  ASSERT_EQ(listing.count, 3u);
  EXPECT_EQ(listing.sizes[0], 0x40000u);
  EXPECT_EQ(listing.parts[0].erasesize, 0x10000u);
  EXPECT_EQ(std::string(listing.parts[0].name, listing.parts[0].name_length),
            "u-boot");
  EXPECT_EQ(listing.parts[1].erasesize, 0x1000u);
  EXPECT_EQ(std::string(listing.parts[1].name, listing.parts[1].name_length),
            "with \"quotes\" and spaces");
  EXPECT_EQ(listing.parts[2].name_length, 0u);

  // A last line without its newline was cut short: it is not counted.
  const std::string cut =
      "dev:    size   erasesize  name\nmtd0: 00040000 00010000 \"u-bo";
  std::memcpy(listing.text, cut.data(), cut.size());
  mtd_listing_parse(&listing, cut.size());
  EXPECT_EQ(listing.count, 0u);
}

}  // namespace
