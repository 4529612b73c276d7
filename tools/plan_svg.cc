/*
 * Draws the plan as one SVG picture: a band of partitions on top, a lane for each table entry
 * below it, an optional row for A/B slots, and a legend. plan_svg first finds the highest address
 * to show and the entries the plan lacks, since these fix the axis and the height of the picture.
 * make_axis then gives the one address-to-x mapping that the drawing functions share, so the same
 * address lines up in the band and the lanes. Everything is appended to a single svg_writer, and
 * later shapes paint over earlier ones, so the order of the drawing calls matters.
 */
#include "plan_svg.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "text_format.h"
#include "xml_text.h"

namespace {

constexpr double kWidth = 1200;
constexpr double kGutter = 190;  // lane labels left of the map
constexpr double kMapLeft = kGutter;
constexpr double kMapRight = kWidth - 20;
constexpr double kBandTop = 56;
constexpr double kBandHeight = 64;
// Works out to 166. The 46 units under the band leave room for the staggered address labels, whose
// lowest baseline is 29 below it.
constexpr double kLaneTop = kBandTop + kBandHeight + 46;
constexpr double kLaneHeight = 34;
// Has to exceed the lane height by enough for the two text lines under a lane: the captions at 46
// below its top and the failure reason at 62.
constexpr double kLaneStep = 76;
constexpr double kBeyondWidth = 90;  // flash past the last partition

constexpr const char* kEraseColour = "#f6b26b";
constexpr const char* kWriteColour = "#3d85c6";
constexpr const char* kFailColour = "#cc0000";
constexpr const char* kCrossColour = "#7f00bf";

std::string escape(const std::string& text) {
  return xml_text(text);
}

// Exact multiples print without a fraction and other sizes are rounded: 0x10000 gives "64 KiB",
// 1536 gives "1.5 KiB" and 0x180000 gives "1.50 MiB". A rounded figure can hide a few bytes, so
// the exact numbers are given elsewhere in hexadecimal.
std::string human_size(uint64_t bytes) {
  const auto n = static_cast<unsigned long long>(bytes);
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
    return format("%llu MiB", n >> 20);
  if (bytes >= 1024 * 1024)
    return format("%.2f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  if (bytes >= 1024 && bytes % 1024 == 0)
    return format("%llu KiB", n >> 10);
  if (bytes >= 1024)
    return format("%.1f KiB", static_cast<double>(bytes) / 1024.0);
  return format("%llu B", n);
}

// One stretch of the address axis: a partition, or the flash beyond the
// last one. Addresses map linearly inside a segment; every partition gets
// a minimum width so that small ones stay readable.
struct segment {
  uint64_t start, end;  // flash addresses, end exclusive
  double x, width;
};

struct axis {
  std::vector<segment> segments;

  // The segments lie in address order: a binary search keeps drawing
  // linear in the number of partitions.
  double x_of(uint64_t address) const {
    // Finds the first segment whose exclusive end lies above the address, so an address on a
    // shared boundary belongs to the segment that starts there.
    const auto s = std::upper_bound(
        segments.begin(), segments.end(), address,
        [](uint64_t a, const segment& seg) { return a < seg.end; });
    // Past the last segment the result sticks to the right edge. An axis without segments answers
    // with the left edge.
    if (s == segments.end())
      return segments.empty() ? kMapLeft : kMapRight;
    // An address in a gap before the segment snaps to its left side, which also keeps the unsigned
    // subtraction below from wrapping. Inside, a segment 0x10000..0x20000 at x 300 with width 200
    // puts 0x18000 at 400.
    return address <= s->start
               ? s->x
               : s->x + s->width * static_cast<double>(address - s->start) /
                            static_cast<double>(s->end - s->start);
  }
};

// Pushes one segment for each partition in layout order, so segments[k] belongs to partitions[k];
// the stretch past the last partition, if there is one, comes after them. The drawing functions
// rely on this pairing.
axis make_axis(const flash_layout& layout, uint64_t highest) {
  axis a;
  uint64_t flash_end = 0;
  // The last partition's end is kept, not the largest one, so the layout must be in address order,
  // as the binary search in x_of also requires.
  for (const partition_info& info : layout.partitions)
    flash_end = info.mtd->end;
  const bool beyond = highest > flash_end;
  double room = kMapRight - kMapLeft - (beyond ? kBeyondWidth : 0);
  const size_t n = layout.partitions.size();
  // The minimum widths together take at most half the room. With 990 units, 3 partitions get 110
  // each and leave 660 to share by size, while 9 partitions get 55 each and leave 495.
  const double minimum = n == 0 ? 0 : std::min(110.0, room / (2.0 * double(n)));
  const double shared = room - minimum * double(n);
  double x = kMapLeft;
  for (const partition_info& info : layout.partitions) {
    const uint64_t size = info.mtd->end - info.mtd->start;
    // A partition's share is its size relative to the end of the flash: with 660 units to share,
    // one that fills a quarter gets 110 + 165 = 275. The zero test avoids a division by zero when
    // there are no partitions.
    const double width =
        minimum + (flash_end == 0 ? 0
                                  : shared * static_cast<double>(size) /
                                        static_cast<double>(flash_end));
    a.segments.push_back({info.mtd->start, info.mtd->end, x, width});
    x += width;
  }
  // Also added when the layout is empty, so that the axis has something to map onto. The maximum
  // keeps the segment at least one byte long, without which x_of would divide by zero.
  if (beyond || n == 0)
    a.segments.push_back(
        {flash_end, std::max(highest, flash_end + 1), x, kMapRight - x});
  return a;
}

// SVG paints in document order, so whatever is added later covers what was added before it.
struct svg_writer {
  std::string text;
  void add(const std::string& s) { text += s; }
};

// The extra argument goes into the tag as it stands and must be well-formed attributes; only the
// title is escaped. A title becomes a child element, which viewers show as a tooltip, and so needs
// a closing tag.
void rect(svg_writer* w,
          const std::string& id,
          double x,
          double y,
          double width,
          double height,
          const char* fill,
          const std::string& extra,
          const std::string& title = "") {
  w->add(
      format("<rect id=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
             "height=\"%.1f\" fill=\"%s\" %s",
             id.c_str(), x, y, width, height, fill, extra.c_str()));
  if (title.empty())
    w->add("/>\n");
  else
    w->add("><title>" + escape(title) + "</title></rect>\n");
}

// Records the exact range, end exclusive, on the shape itself, because the drawn coordinates are
// rounded to a tenth of a unit and widened for small ranges.
std::string range_data(uint64_t start, uint64_t end) {
  return format("data-start=\"0x%08llx\" data-end=\"0x%08llx\"",
                static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(end));
}

// The string is escaped here, so callers pass it raw; escaping it beforehand would show the
// escapes. The style is written as attributes without escaping.
void text(svg_writer* w,
          double x,
          double y,
          const std::string& s,
          const std::string& style) {
  w->add(format("<text x=\"%.1f\" y=\"%.1f\" %s>", x, y, style.c_str()) +
         escape(s) + "</text>\n");
}

// Labels are clipped to their partition's box, so a long name in a narrow box is cut off and does
// not run into the next one.
void draw_partitions(svg_writer* w, const flash_layout& layout, const axis& a) {
  for (size_t k = 0; k < layout.partitions.size(); ++k) {
    const partition_info& info = layout.partitions[k];
    const segment& s = a.segments[k];
    // One unit in from each side keeps the text off the border. A box narrower than two units
    // would give a negative width, which SVG does not allow, hence the floor of zero.
    w->add(
        format("<clipPath id=\"clip-%zu\"><rect x=\"%.1f\" y=\"%.1f\" "
               "width=\"%.1f\" height=\"%.1f\"/></clipPath>\n",
               k, s.x + 1, kBandTop, std::max(0.0, s.width - 2), kBandHeight));
    rect(w, format("partition-%zu", k), s.x, kBandTop, s.width, kBandHeight,
         k % 2 ? "#dbe5f1" : "#eef3f9",
         "stroke=\"#4a6890\" " + range_data(info.mtd->start, info.mtd->end));
    w->add(format("<g clip-path=\"url(#clip-%zu)\">\n", k));
    text(w, s.x + 5, kBandTop + 17, info.name.empty() ? info.label : info.name,
         "font-weight=\"bold\" font-size=\"13\"");
    text(w, s.x + 5, kBandTop + 33, info.mtd->dev_path, "font-size=\"11\"");
    text(w, s.x + 5, kBandTop + 47, human_size(info.mtd->end - info.mtd->start),
         "font-size=\"11\"");
    text(w, s.x + 5, kBandTop + 60,
         info.erasesize ? "blocks " + human_size(info.erasesize)
                        : std::string("blocks ?"),
         "font-size=\"10\" fill=\"#555\"");
    w->add("</g>\n");
  }
  // The address of every boundary, staggered so that neighbours do not
  // overlap.
  const double tick_top = kBandTop + kBandHeight;
  // Even partitions get a tick of 8 with the label at 17, odd ones a tick of 20 with the label at
  // 29, so adjacent addresses sit on different lines.
  for (size_t k = 0; k < layout.partitions.size(); ++k) {
    const double x = a.segments[k].x;
    w->add(
        format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
               "stroke=\"#4a6890\"/>\n",
               x, tick_top, x, tick_top + (k % 2 ? 20 : 8)));
    text(w, x + 2, tick_top + (k % 2 ? 29 : 17),
         format("0x%08x", layout.partitions[k].mtd->start),
         "font-size=\"10\" font-family=\"monospace\" fill=\"#333\"");
  }
  // The loop above marks only the starts, so the end of the last partition needs its own line. It
  // takes the one boundary id that draw_grid does not use.
  if (!layout.partitions.empty()) {
    const size_t last = layout.partitions.size() - 1;
    const segment& s = a.segments[last];
    w->add(
        format("<line id=\"boundary-%zu\" x1=\"%.1f\" y1=\"%.1f\" "
               "x2=\"%.1f\" y2=\"%.1f\" stroke=\"#4a6890\"/>\n",
               last, s.x + s.width, tick_top, s.x + s.width, tick_top + 8));
  }
  // More segments than partitions means that make_axis added the stretch without a partition,
  // which is then the last segment.
  if (a.segments.size() > layout.partitions.size()) {
    const segment& s = a.segments.back();
    rect(w, "beyond", s.x, kBandTop, s.width, kBandHeight, "#f3f3f3",
         "stroke=\"#999\" stroke-dasharray=\"4 3\" " +
             range_data(s.start, s.end));
    text(w, s.x + 5, kBandTop + 17, "no partition",
         "font-size=\"11\" fill=\"#777\"");
  }
}

// The gridlines at partition boundaries, through every lane.
void draw_grid(svg_writer* w,
               const flash_layout& layout,
               const axis& a,
               double bottom) {
  // Starts at 1 because the left edge is no boundary between partitions. Each line is named after
  // the partition that ends there, hence k - 1, and drawn at the x where the next one begins.
  for (size_t k = 1; k < layout.partitions.size(); ++k) {
    const double x = a.segments[k].x;
    w->add(
        format("<line id=\"boundary-%zu\" x1=\"%.1f\" y1=\"%.1f\" "
               "x2=\"%.1f\" y2=\"%.1f\" stroke=\"#c8d3e3\"/>\n",
               k - 1, x, kLaneTop - 10, x, bottom));
  }
}

void draw_entry_label(svg_writer* w,
                      double y,
                      uint32_t p,
                      const image_entry& e,
                      const char* note) {
  text(w, 12, y + 12, format("index:%u", p),
       "font-weight=\"bold\" font-size=\"12\"");
  text(w, 12, y + 26,
       format("0x%08x..0x%08x", e.flash_start_address, e.flash_end_address),
       "font-size=\"11\" font-family=\"monospace\"");
  const std::string what =
      e.size ? "write " + human_size(e.size) : std::string("erase only");
  // An empty note leaves out the comma as well; draw_entry passes one for entries that are part of
  // the plan.
  text(w, 12, y + 40, note[0] ? what + ", " + note : what,
       "font-size=\"11\" fill=\"#555\"");
}

// Layers the lane from back to front: the entry's outline, each piece's erase and write bars, the
// failed part, and the boundary markers. The captions and the failure reason go below it.
void draw_entry(svg_writer* w,
                const flash_layout& layout,
                const axis& a,
                const plan_entry& e,
                double y) {
  const image_entry& entry = e.entry;
  const uint64_t start = entry.flash_start_address;
  // The table stores the last address inclusively, while the axis and range_data want an exclusive
  // end. Widening before adding one lets an end of 0xffffffff become 0x100000000 and not wrap to
  // 0.
  const uint64_t end = uint64_t{entry.flash_end_address} + 1;
  draw_entry_label(w, y, e.p, entry, "");
  const double x0 = a.x_of(start);
  const double x1 = a.x_of(end);
  rect(w, format("entry-%u", e.p), x0, y, std::max(1.0, x1 - x0), kLaneHeight,
       "#ffffff", "stroke=\"#333\" " + range_data(start, end));

  std::string captions;
  for (size_t j = 0; j < e.pieces.size(); ++j) {
    const plan_piece& piece = e.pieces[j];
    const burn_piece& cut = piece.cut;
    const uint64_t base = cut.partition->start;
    const uint64_t piece_start = base + cut.start_off;
    const uint64_t piece_end = base + cut.end_off;
    const double px = a.x_of(piece_start);
    const double pw = a.x_of(piece_end) - px;
    // Offsets here are relative to the partition, unlike the flash addresses used for drawing. The
    // text starts the tooltip of each bar of this piece.
    const std::string call =
        format("%s %s(0x%08x, 0x%08x)", cut.partition->dev_path,
               cut.erase_only ? "erase" : "write", cut.start_off, cut.end_off);
    // A refused piece erases and writes nothing, so it gets a red block and no caption.
    if (piece.status != kStatusOk) {
      rect(w, format("fail-%u", e.p), px, y, std::max(2.0, pw), kLaneHeight,
           kFailColour,
           "fill-opacity=\"0.85\" " + range_data(piece_start, piece_end),
           call + ": " + e.failure);
      continue;
    }
    std::string caption = cut.partition->dev_path;
    // An unknown erase length draws no bar. A known one can reach past the piece, since whole
    // blocks are erased, so its bar may stick out of the entry's outline.
    if (piece.erase_known && piece.erase_length > 0) {
      rect(w, format("erase-%u-%zu", e.p, j), px, y + 1,
           std::max(2.0, a.x_of(piece_start + piece.erase_length) - px),
           kLaneHeight - 2, kEraseColour,
           range_data(piece_start, piece_start + piece.erase_length),
           call + format(": erase 0x%08x bytes", piece.erase_length));
      caption += " erase " + human_size(piece.erase_length);
    }
    // Drawn after the erase bar and 8 units further in at top and bottom, so the erase colour
    // stays visible around it. An erase-only piece with no data has no such bar.
    if (cut.len > 0) {
      rect(w, format("write-%u-%zu", e.p, j), px, y + 9,
           std::max(2.0, a.x_of(piece_start + cut.len) - px), kLaneHeight - 18,
           kWriteColour, range_data(piece_start, piece_start + cut.len),
           call + format(": write 0x%08x bytes from payload 0x%08x", cut.len,
                         cut.data_off));
      caption += " write " + human_size(cut.len);
    }
    captions += (captions.empty() ? "" : "  |  ") + caption;
  }
  if (!captions.empty()) {
    // One line under the lane, starting under the range where it fits.
    const double room = kMapRight - 6.0 * static_cast<double>(captions.size());
    // Reckons about 6 units for each character: a caption of 100 characters may start no further
    // right than 1180 - 600 = 580. One too long for the whole map starts at its left edge.
    w->add(format("<text id=\"pieces-%u\" x=\"%.1f\" y=\"%.1f\" "
                  "font-size=\"10\" fill=\"#333\">",
                  e.p, std::max(kMapLeft, std::min(x0, room)),
                  y + kLaneHeight + 12) +
           escape(captions) + "</text>\n");
  }
  if (e.status == kStatusNotFound) {
    // The part of the range no partition holds.
    uint64_t from = start;
    // The pieces cover the range in order from its start, so the uncovered part begins where the
    // last one ends. Without pieces the whole range is marked.
    if (!e.pieces.empty()) {
      const plan_piece& last = e.pieces.back();
      from = last.cut.partition->start + last.cut.end_off;
    }
    const double fx = a.x_of(from);
    rect(w, format("fail-%u", e.p), fx, y, std::max(2.0, a.x_of(end) - fx),
         kLaneHeight, kFailColour,
         "fill-opacity=\"0.85\" " + range_data(from, end));
  }
  // The partition ends that the range crosses.
  for (size_t k = 0; k < layout.partitions.size(); ++k) {
    const uint64_t boundary = layout.partitions[k].mtd->end;
    // Only boundaries strictly inside the range count. With a partition ending at 0x10000, a range
    // 0x8000..0x17fff crosses it, while 0x8000..0xffff merely fills the partition to its end.
    if (boundary <= start || boundary >= end)
      continue;
    const double x = a.x_of(boundary);
    w->add(
        format("<g id=\"cross-%u-%zu\" data-address=\"0x%08llx\">"
               "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
               "stroke=\"%s\" stroke-width=\"2\" stroke-dasharray=\"3 2\"/>"
               "<path d=\"M %.1f %.1f l -5 -7 l 10 0 z\" fill=\"%s\"/>"
               "</g>\n",
               e.p, k, static_cast<unsigned long long>(boundary), x, y - 4, x,
               y + kLaneHeight + 4, kCrossColour, x, y - 1, kCrossColour));
  }
  if (e.status != kStatusOk) {
    std::string where;
    // For a misaligned piece the partition is named in front of the reason, taken from the last
    // piece, the one on which the entry stopped.
    if (e.status == kStatusMisaligned && !e.pieces.empty())
      where = std::string(e.pieces.back().cut.partition->dev_path) + ": ";
    w->add(format("<text id=\"reason-%u\" x=\"%.1f\" y=\"%.1f\" "
                  "font-size=\"12\" font-weight=\"bold\" fill=\"%s\">",
                  e.p, kMapLeft, y + kLaneHeight + 28, kFailColour) +
           escape(where + e.failure + format("  (status %d)", e.status)) +
           "</text>\n");
  }
}

void draw_legend(svg_writer* w, double y) {
  struct item {
    const char* colour;
    const char* label;
  };
  const item items[] = {{kEraseColour, "erase blocks erased"},
                        {kWriteColour, "bytes written"},
                        {kFailColour, "where the run fails"},
                        {"#ffffff", "entry range"}};
  // Four swatches 170 apart start at 190, 360, 530 and 700, which leaves x at 870 for the boundary
  // marker drawn after the loop.
  double x = kMapLeft;
  for (const item& it : items) {
    w->add(
        format("<rect x=\"%.1f\" y=\"%.1f\" width=\"18\" height=\"12\" "
               "fill=\"%s\" stroke=\"#333\"/>\n",
               x, y, it.colour));
    text(w, x + 24, y + 10, it.label, "font-size=\"11\"");
    x += 170;
  }
  w->add(
      format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
             "stroke=\"%s\" stroke-width=\"2\" stroke-dasharray=\"3 2\"/>\n",
             x + 9, y - 2, x + 9, y + 14, kCrossColour));
  text(w, x + 24, y + 10, "partition boundary crossed", "font-size=\"11\"");
}

// An A/B table's slots, a band of each slot's entry ranges, and the
// environment's copies, in a row of their own.
constexpr double kSlotRowHeight = 26;
constexpr double kSlotRowStep = 60;

// Shows both slots from the table itself and not from the plan, because the plan holds only the
// entries the run places.
void draw_slots(svg_writer* w,
                const image_table_view& table,
                const axis& a,
                const ab_preview& ab,
                double y) {
  const slot_record& record = ab.ab.record;
  const uint32_t table_size = image_table_size(table);
  for (int k = 0; k < 2; ++k) {
    const bool written = k == ab.ab.target;
    const char* colour = written ? "#93c47d" : "#cccccc";
    w->add(format("<g id=\"slot-%c\" data-role=\"%s\">\n", kSlotNames[k],
                  written ? "written" : "running"));
    for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
      // Slot membership is a bit mask by entry number, so the byte offset p is divided by the
      // entry size to get the bit.
      if (((record.slot_entries[k] >> (p / kEntryBytes)) & 1u) == 0)
        continue;
      const image_entry e = image_table_entry(table, p);
      const uint64_t end = uint64_t{e.flash_end_address} + 1;
      const double x0 = a.x_of(e.flash_start_address);
      rect(w, format("slot-%c-%u", kSlotNames[k], p), x0, y,
           std::max(1.0, a.x_of(end) - x0), kSlotRowHeight, colour,
           "stroke=\"#333\" " + range_data(e.flash_start_address, end),
           format("slot %c (%s): index:%u", kSlotNames[k],
                  written ? "to be written" : "running", p));
      text(w, x0 + 3, y + 17, format("slot %c", kSlotNames[k]),
           "font-size=\"11\" font-weight=\"bold\"");
    }
    w->add("</g>\n");
  }
  // Drawn after the slots, so a copy stays visible where its range shares pixels with a slot's.
  for (int k = 0; k < 2; ++k) {
    const uint64_t at = record.env_copy[k];
    const double x0 = a.x_of(at);
    rect(w, format("env-copy-%d", k + 1), x0, y,
         std::max(2.0, a.x_of(at + record.env_size) - x0), kSlotRowHeight,
         "#ffd966",
         "stroke=\"#7f6000\" " + range_data(at, at + record.env_size),
         format("environment copy %d", k + 1));
  }
  text(w, 12, y + 17,
       format("slot %c running, slot %c to be written",
              kSlotNames[ab.ab.running], kSlotNames[ab.ab.target]),
       "font-size=\"11\"");
}

}  // namespace

std::string plan_svg(const image_table_view& table,
                     const flash_layout& layout,
                     const update_plan& plan,
                     const ab_preview* ab) {
  // Implies that ab is not null, so each later use of ab has to stay behind this flag.
  const bool slots = ab != nullptr && ab->on;
  // Entries shown: those of the plan, then any the run never reaches (or,
  // of an A/B run, does not place).
  std::vector<image_entry> unreached;
  std::vector<uint32_t> unreached_p;
  uint64_t highest = 0;
  // A refused table contributes no entries, and highest stays 0, so the map then covers just the
  // partitions.
  if (plan.table_ok) {
    const uint32_t table_size = image_table_size(table);
    for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
      const image_entry e = image_table_entry(table, p);
      highest = std::max(highest, uint64_t{e.flash_end_address} + 1);
      const bool planned =
          std::any_of(plan.entries.begin(), plan.entries.end(),
                      [p](const plan_entry& x) { return x.p == p; });
      // In a plain run the plan is a leading part of the table, so whatever comes after its length
      // was not reached. An A/B plan may skip entries in between, so there a missing entry counts
      // wherever it stands.
      if (!planned && (slots || p / kEntryBytes >= plan.entries.size())) {
        unreached.push_back(e);
        unreached_p.push_back(p);
      }
    }
  }
  const axis a = make_axis(layout, highest);
  const size_t lanes = plan.entries.size() + unreached.size();
  // Each lane adds 76 units: two lanes without slots put the legend at 166 + 152 + 8 = 326 and
  // make the picture 360 high. A slot row moves both down by 60.
  const double slots_y = kLaneTop + double(lanes) * kLaneStep + 8;
  const double legend_y = slots_y + (slots ? kSlotRowStep : 0);
  const double height = legend_y + 34;

  svg_writer w;
  w.add(
      format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" "
             "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
             "font-family=\"sans-serif\">\n",
             kWidth, height, kWidth, height));
  rect(&w, "background", 0, 0, kWidth, height, "#ffffff", "");
  std::string title;
  const char* title_colour = "#000";
  // The first case that applies gives the verdict. An A/B run that writes nothing comes before the
  // plan's own outcome, and a failure comes before an overlap, which matters only for a run that
  // would otherwise exit 0.
  if (slots && ab->outcome != kAbPreviewWrite) {
    title = ab->outcome == kAbPreviewConfirm
                ? format(
                      "slot %c holds this update: confirmed, no slot written "
                      "(exit status 0)",
                      kSlotNames[ab->ab.running])
                : format("fwupdate refuses the update (exit status %d)",
                         plan_exit_status(ab->status));
    if (ab->outcome == kAbPreviewRefused)
      title_colour = kFailColour;
  } else if (!plan.table_ok) {
    title = plan.table_problem + " fwupdate exits with status " +
            std::to_string(plan_exit_status(plan.status)) + ".";
    title_colour = kFailColour;
  } else if (plan.status != kStatusOk) {
    title = format(
        "fwupdate stops at index:%u with status %d (exit status "
        "%d)",
        plan.entries.back().p, plan.status, plan_exit_status(plan.status));
    title_colour = kFailColour;
  } else if (plan.overlap.found) {
    title = format(
        "the flash ends up wrong: index:%u erases data that index:%u wrote "
        "(fwupdate exits 0)",
        plan.entries[plan.overlap.later].p,
        plan.entries[plan.overlap.earlier].p);
    title_colour = kFailColour;
  } else if (slots) {
    title = format(
        "slot %c written: fwupdate places its %zu %s, then switches the boot "
        "(exit status %d)",
        kSlotNames[ab->ab.target], plan.entries.size(),
        plan.entries.size() == 1 ? "entry" : "entries",
        plan_exit_status(ab->status));
  } else {
    title = format("fwupdate places all %zu %s (exit status 0)",
                   plan.entries.size(),
                   plan.entries.size() == 1 ? "entry" : "entries");
  }
  text(&w, 12, 22,
       format("Flash map: %zu partitions", layout.partitions.size()),
       "font-size=\"16\" font-weight=\"bold\"");
  w.add(format("<text id=\"verdict\" x=\"12\" y=\"42\" font-size=\"13\" "
               "fill=\"%s\">",
               title_colour) +
        escape(title) + "</text>\n");
  draw_partitions(&w, layout, a);
  // Comes before the lanes, so that their shapes cover the gridlines.
  draw_grid(&w, layout, a, legend_y - 12);

  double y = kLaneTop;
  for (const plan_entry& e : plan.entries) {
    draw_entry(&w, layout, a, e, y);
    y += kLaneStep;
  }
  // Has to follow the loop above, or the later entry's own bars would cover the mark. Planned
  // entries take the first lanes in plan order, so the index o.later is also the lane number.
  if (plan.overlap.found) {
    // The earlier entry's bytes that the later erase destroys.
    const entry_overlap& o = plan.overlap;
    // Only the common part is marked: an erase of 0x0..0x20000 over data at 0x10000..0x18000 gives
    // 0x10000..0x18000.
    const uint64_t from = std::max(o.erase_from, o.data_from);
    const uint64_t to = std::min(o.erase_to, o.data_to);
    const double x0 = a.x_of(from);
    rect(&w, format("overlap-%u", plan.entries[o.later].p), x0,
         kLaneTop + double(o.later) * kLaneStep, std::max(2.0, a.x_of(to) - x0),
         kLaneHeight, kFailColour,
         "fill-opacity=\"0.85\" " + range_data(from, to),
         format("erases data that index:%u wrote", plan.entries[o.earlier].p));
  }
  for (size_t k = 0; k < unreached.size(); ++k) {
    const image_entry& e = unreached[k];
    // The slot is given as the reason only when the run does write and skips this entry because of
    // its slot. In other A/B outcomes the entry is simply not written.
    const std::string note =
        !slots ? "not reached"
        : ab->outcome == kAbPreviewWrite && !ab_places(ab->ab, unreached_p[k])
            ? format("not written: slot %c runs", kSlotNames[ab->ab.running])
            : "not written";
    draw_entry_label(&w, y, unreached_p[k], e, note.c_str());
    const uint64_t end = uint64_t{e.flash_end_address} + 1;
    const double x0 = a.x_of(e.flash_start_address);
    rect(&w, format("entry-%u", unreached_p[k]), x0, y,
         std::max(1.0, a.x_of(end) - x0), kLaneHeight, "#f3f3f3",
         "stroke=\"#aaa\" stroke-dasharray=\"4 3\" " +
             range_data(e.flash_start_address, end));
    y += kLaneStep;
  }
  if (slots)
    draw_slots(&w, table, a, *ab, slots_y);
  draw_legend(&w, legend_y);
  w.add("</svg>\n");
  return w.text;
}
