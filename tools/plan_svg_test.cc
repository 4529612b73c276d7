/*
 * Checks the drawing by searching the returned SVG text for element ids and comparing attribute
 * values, without an XML parser. Each test builds a table from a list of entries, plans it against
 * one fixed layout and draws it, so the expected addresses follow from that layout: mtd0 ends at
 * 0x80000, mtd1 at 0x180000 and mtd2 at 0x580000. The A/B test goes on to change the stored plan
 * by hand and draws again with a preview, using the table, layout and plan that the fixture keeps
 * from the first drawing.
 */
#include "plan_svg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "table_bytes.h"

namespace {

// mtd0 erases in blocks of 0x1000, the other two in blocks of 0x10000, which decides the rounding
// and alignment results below. The ampersand in mtd1's name has to come out escaped.
constexpr char kLayout[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00080000 00001000 \"u-boot\"\n"
    "mtd1: 00100000 00010000 \"kernel & dtb\"\n"
    "mtd2: 00400000 00010000 \"rootfs\"\n";

// The value of attribute name in the element with the given id (for a
// group, in its first child that has it).
std::string attr(const std::string& svg,
                 const std::string& id,
                 const std::string& name) {
  // The closing quote belongs to the search text, so entry-2 does not match entry-20.
  const size_t at = svg.find("id=\"" + id + "\"");
  if (at == std::string::npos)
    return "<no " + id + ">";
  // The search runs forward from the id and does not stop at the element's end. That is how a
  // group's child is reached, and it requires the attribute to stand after the id.
  const size_t value = svg.find(" " + name + "=\"", at);
  if (value == std::string::npos)
    return "<no " + name + ">";
  // Three characters besides the name are skipped: the leading space, the equals sign and the
  // opening quote.
  const size_t begin = value + name.size() + 3;
  return svg.substr(begin, svg.find('"', begin) - begin);
}

// An absent element or attribute reads as 0, because strtod finds no number in the text attr
// returns for it.
double number(const std::string& svg,
              const std::string& id,
              const std::string& name) {
  return std::strtod(attr(svg, id, name).c_str(), nullptr);
}

bool has(const std::string& svg, const std::string& id) {
  return svg.find("id=\"" + id + "\"") != std::string::npos;
}

class PlanSvg : public ::testing::Test {
 protected:
  void SetUp() override {
    // fmemopen takes a non-const buffer, hence the copy. Its size leaves out the terminating zero,
    // so reading ends after the mtd2 line.
    std::string copy(kLayout);
    FILE* f = fmemopen(copy.data(), copy.size(), "r");
    std::string error;
    ASSERT_EQ(flash_layout_parse(f, &layout, &error), 0);
    std::fclose(f);
  }

  // The views are made from a pointer into the table's bytes, so these stay in a member, where a
  // test can build another view after draw returns.
  std::string draw(const std::vector<image_entry>& entries, size_t payload) {
    table = make_table(entries, payload);
    plan_build({table.data(), table.size()}, layout, &plan);
    return plan_svg({table.data(), table.size()}, layout, plan);
  }

  flash_layout layout;
  std::vector<unsigned char> table;
  update_plan plan;
};

TEST_F(PlanSvg, PartitionsAreBandsBackToBackWithNamesAndDevices) {
  const std::string svg = draw({}, 0);
  // Searching backwards from position 0 can match only there, so this demands that the text begins
  // with the svg tag.
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  for (int k = 0; k < 2; ++k) {
    const std::string id = "partition-" + std::to_string(k);
    const std::string next = "partition-" + std::to_string(k + 1);
    EXPECT_NEAR(number(svg, id, "x") + number(svg, id, "width"),
                number(svg, next, "x"), 0.11);
    EXPECT_EQ(number(svg, id, "y"), number(svg, next, "y"));
  }
  // A bigger partition gets a wider band.
  EXPECT_GT(number(svg, "partition-2", "width"),
            number(svg, "partition-1", "width"));
  EXPECT_EQ(attr(svg, "partition-1", "data-start"), "0x00080000");
  EXPECT_EQ(attr(svg, "partition-1", "data-end"), "0x00180000");
  // 0x400000 bytes, mtd2's size, is the 4 MiB expected two checks below.
  EXPECT_NE(svg.find(">kernel &amp; dtb</text>"), std::string::npos);
  EXPECT_NE(svg.find(">/dev/mtd2</text>"), std::string::npos);
  EXPECT_NE(svg.find(">4 MiB</text>"), std::string::npos);
  EXPECT_FALSE(has(svg, "beyond"));
}

TEST_F(PlanSvg, ErasedBlocksWrittenBytesAndCrossedBoundaries) {
  // 0x18000 data bytes over 0x100000..0x1bffff: from mtd1 into mtd2.
  const std::string svg = draw({{0, 0, 0x98000, 0x100000, 0x1bffff}}, 0x98000);
  ASSERT_EQ(plan.status, 0);
  EXPECT_EQ(attr(svg, "entry-0", "data-start"), "0x00100000");
  // The table's end address is inclusive, data-end is exclusive: 0x1bffff becomes 0x1c0000.
  EXPECT_EQ(attr(svg, "entry-0", "data-end"), "0x001c0000");
  // Piece 0 fills mtd1's tail; piece 1 starts at mtd2 and erases whole
  // blocks past the last written byte.
  EXPECT_EQ(number(svg, "erase-0-0", "x"), number(svg, "entry-0", "x"));
  EXPECT_EQ(attr(svg, "erase-0-0", "data-end"), "0x00180000");
  EXPECT_EQ(attr(svg, "write-0-0", "data-end"), "0x00180000");
  EXPECT_EQ(number(svg, "write-0-1", "x"), number(svg, "partition-2", "x"));
  // The data ends at 0x100000 + 0x98000 = 0x198000. Rounded up to mtd2's 0x10000 blocks, the erase
  // ends at 0x1a0000, still short of the entry's end at 0x1c0000.
  EXPECT_EQ(attr(svg, "write-0-1", "data-end"), "0x00198000");
  EXPECT_EQ(attr(svg, "erase-0-1", "data-end"), "0x001a0000");
  EXPECT_GT(number(svg, "erase-0-1", "width"),
            number(svg, "write-0-1", "width"));
  // The crossing of mtd1's end is marked where mtd2's band begins.
  EXPECT_EQ(attr(svg, "cross-0-1", "data-address"), "0x00180000");
  EXPECT_EQ(number(svg, "cross-0-1", "x1"), number(svg, "partition-2", "x"));
  EXPECT_FALSE(has(svg, "cross-0-0"));
  EXPECT_FALSE(has(svg, "fail-0"));
  EXPECT_NE(svg.find(">fwupdate places all 1 entry (exit status 0)</text>"),
            std::string::npos);
}

TEST_F(PlanSvg, FailingPieceHasItsColourAndReasonAndLaterEntriesAreNotReached) {
  // The first range is 0x1000 bytes long in mtd1, whose blocks are 0x10000, so its erase cannot
  // align.
  const std::string svg =
      draw({{0, 0, 0x10, 0x80000, 0x80fff}, {0, 0, 0, 0x90000, 0x9ffff}}, 0x10);
  ASSERT_EQ(plan.status, -3);
  EXPECT_EQ(attr(svg, "fail-0", "fill"), "#cc0000");
  EXPECT_EQ(attr(svg, "fail-0", "data-start"), "0x00080000");
  EXPECT_EQ(attr(svg, "fail-0", "data-end"), "0x00081000");
  EXPECT_FALSE(has(svg, "erase-0-0"));
  EXPECT_NE(svg.find(">/dev/mtd1: erase section (0x00000000, 0x00001000) "
                     "don't align  (status -3)</text>"),
            std::string::npos);
  EXPECT_EQ(attr(svg, "verdict", "fill"), "#cc0000");
  // The second entry is drawn, greyed, with nothing erased.
  EXPECT_TRUE(has(svg, "entry-20"));
  EXPECT_EQ(attr(svg, "entry-20", "stroke-dasharray"), "4 3");
  EXPECT_FALSE(has(svg, "erase-20-0"));
}

TEST_F(PlanSvg, RangePastTheFlashFailsBeyondTheLastPartition) {
  // The range is cut at mtd2's end, 0x580000. The part before it is still erased as piece 0, the
  // part after it has no partition and fails.
  const std::string svg = draw({{0, 0, 0, 0x500000, 0x6fffff}}, 0);
  ASSERT_EQ(plan.status, -1);
  ASSERT_TRUE(has(svg, "beyond"));
  EXPECT_EQ(attr(svg, "beyond", "data-start"), "0x00580000");
  EXPECT_EQ(attr(svg, "erase-0-0", "data-end"), "0x00580000");
  EXPECT_EQ(attr(svg, "fail-0", "data-start"), "0x00580000");
  EXPECT_EQ(attr(svg, "fail-0", "data-end"), "0x00700000");
  EXPECT_EQ(number(svg, "fail-0", "x"), number(svg, "beyond", "x"));
  EXPECT_NE(svg.find("Can't find the partition of image."), std::string::npos);
}

// An A/B run from slot a: slot b's entry is the lane drawn, slot a's is
// greyed as not written, the slots and the environment's copies lie in a
// row of their own at their addresses; a refusal is the verdict, in red.
TEST_F(PlanSvg, AbRunDrawsTheSlotsTheCopiesAndTheSlotWritten) {
  // Called for the table and plan it leaves in the fixture; the drawing itself is not used.
  draw({{0, 0, 0, 0x80000, 0x9ffff}, {0, 0, 0, 0x180000, 0x19ffff}}, 0);
  ASSERT_EQ(plan.status, 0);
  ab_preview ab;
  ab.on = true;
  ab.ab.slots = ab.ab.on = true;
  ab.ab.running = 0;
  ab.ab.target = 1;
  // Bit n stands for the nth entry counted from 0, here and in the record's two slot masks, so
  // 0b10 is the entry at byte 20.
  ab.ab.entries = 0b10;
  // The copies start at 0x1000 and 0x3000 and are 0x1000 long, so the second ends at 0x4000.
  ab.ab.record = {{}, {0b01, 0b10}, {0x1000, 0x3000}, 0x1000};
  // Only slot b's entry stays planned. Slot a's is still drawn from the table, but without erased
  // blocks.
  plan.entries.erase(plan.entries.begin());
  const image_table_view view{table.data(), table.size()};
  const std::string svg = plan_svg(view, layout, plan, &ab);
  EXPECT_EQ(attr(svg, "slot-a", "data-role"), "running");
  EXPECT_EQ(attr(svg, "slot-b", "data-role"), "written");
  EXPECT_EQ(attr(svg, "slot-a-0", "data-start"), "0x00080000");
  EXPECT_EQ(attr(svg, "slot-b-20", "data-end"), "0x001a0000");
  EXPECT_NE(attr(svg, "slot-a-0", "fill"), attr(svg, "slot-b-20", "fill"));
  EXPECT_EQ(number(svg, "slot-b-20", "x"), number(svg, "entry-20", "x"));
  EXPECT_FALSE(has(svg, "slot-a-20"));
  EXPECT_EQ(attr(svg, "env-copy-1", "data-start"), "0x00001000");
  EXPECT_EQ(attr(svg, "env-copy-2", "data-end"), "0x00004000");
  // Below every lane.
  EXPECT_GT(number(svg, "env-copy-1", "y"), number(svg, "entry-0", "y"));
  EXPECT_TRUE(has(svg, "erase-20-0"));
  EXPECT_FALSE(has(svg, "erase-0-0"));
  EXPECT_EQ(attr(svg, "entry-0", "stroke-dasharray"), "4 3");
  EXPECT_NE(svg.find("not written: slot a runs"), std::string::npos);
  EXPECT_NE(svg.find("slot b written: fwupdate places its 1 entry"),
            std::string::npos);

  ab.outcome = kAbPreviewRefused;
  ab.status = -1;
  // With no planned entries the slot groups must still appear, since they do not depend on the
  // plan's entries. A status of -1 is shown as exit status 255, its low eight bits.
  plan.entries.clear();
  const std::string refused = plan_svg(view, layout, plan, &ab);
  EXPECT_EQ(attr(refused, "verdict", "fill"), "#cc0000");
  EXPECT_NE(refused.find("fwupdate refuses the update (exit status 255)"),
            std::string::npos);
  EXPECT_TRUE(has(refused, "slot-b-20"));
  EXPECT_FALSE(has(refused, "erase-20-0"));
}

}  // namespace
