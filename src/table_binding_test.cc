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

// The layout check on a map of boot (16 KiB) and kernel (32 KiB), both
// with 4 KiB blocks, whose /proc/mtd lines name them `listed`. Each name
// points into its line, as the listing's names do: the closing quote
// follows it.
std::string layout_problem(const std::vector<recorded>& parts,
                           const std::string (&listed)[2]) {
  const std::vector<unsigned char> bytes = bound_table("", parts);
  table_binding b;
  EXPECT_EQ(read(bytes, &b), "");
  char dev0[] = "/dev/mtd0", dev1[] = "/dev/mtd1";
  pelk_mtd_info kernel{0x4000, 0xc000, dev1, nullptr};
  pelk_mtd_info boot{0, 0x4000, dev0, &kernel};
  const std::string lines[2] = {listed[0] + "\"\n", listed[1] + "\"\n"};
  const listed_partition names[2] = {
      {0x1000, static_cast<uint32_t>(listed[0].size()), lines[0].data()},
      {0x1000, static_cast<uint32_t>(listed[1].size()), lines[1].data()}};
  char problem[kTableProblemChars];
  return binding_check_layout(b, &boot, names, 2, problem) == 0 ? "" : problem;
}

TEST(TableBinding, PartitionNamesMustMatchWhole) {
  const std::vector<recorded> kernel = {{0x4000, 0x1000, "boot"},
                                        {0x8000, 0x1000, "kernel"}};
  const std::vector<recorded> kernel2 = {{0x4000, 0x1000, "boot"},
                                         {0x8000, 0x1000, "kernel2"}};
  const struct {
    const char* what;
    const std::vector<recorded>& parts;
    std::string listed[2];
    const char* problem;
  } cases[] = {
      {"as recorded", kernel, {"boot", "kernel"}, ""},
      {"listed name longer",
       kernel,
       {"boot", "kernel2"},
       "Image table refused: mtd1 name \"kernel\" recorded, \"kernel2\" on "
       "this device."},
      {"listed name shorter",
       kernel2,
       {"boot", "kernel"},
       "Image table refused: mtd1 name \"kernel2\" recorded, \"kernel\" on "
       "this device."},
      {"no listed name",
       kernel,
       {"", "kernel"},
       "Image table refused: mtd0 name \"boot\" recorded, \"\" on this "
       "device."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(layout_problem(c.parts, c.listed), c.problem) << c.what;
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
