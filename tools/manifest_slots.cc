/*
 * Turns the slot lines of a parsed manifest, whose ranges are offsets, into pairs of entries at
 * flash addresses. check goes first and in a fixed order: the statements an A/B update needs, the
 * pairing of the ranges, the place of each entry, then sizes, overlaps, the environment and ranges
 * without an entry. The checks hand back a bare message and a line number, which
 * manifest_expand_slots joins to the manifest's name. No entry is appended until they have passed,
 * though place_entries already fills in range indexes and whole-range ends.
 */
#include "manifest_slots.h"

#include <algorithm>
#include <cstdint>

#include "boot_slot.h"
#include "text_format.h"
#include "uboot_env.h"

namespace {

// The end is inclusive, so one is added, in 64 bits: 0x100000..0x1fffff gives 0x100000, and an end
// of 0xffffffff cannot wrap the sum to 0.
uint64_t length_of(const manifest_range& r) {
  return uint64_t{r.end} + 1 - r.start;
}

// Both ends are inclusive, so ranges that share one byte overlap and ranges that merely touch do
// not: 0..0xfff and 0x1000..0x1fff are apart.
bool overlap(const manifest_range& x, const manifest_range& y) {
  return x.start <= y.end && y.start <= x.end;
}

// The first line of the A/B statements, for a message about them all.
int first_line(const manifest& m) {
  int line = 0;
  // The second environment copy comes from the same line as the first, so one of them is enough. A
  // line of 0 means the statement was not given and must not win as the smallest.
  for (const manifest_range* r : {&m.slots[0], &m.slots[1], &m.environment[0]})
    if (r->line != 0 && (line == 0 || r->line < line))
      line = r->line;
  for (const manifest_entry& e : m.entries)
    if (e.slot == 0 && (line == 0 || e.line < line))
      line = e.line;
  return line;
}

// "slot b's range 'kernel'", or "slot b" for a slot of one range.
std::string range_label(const manifest_slot_range& r, int k) {
  std::string label = "slot ";
  label += kSlotNames[k];
  if (!r.name.empty())
    label.append("'s range '").append(r.name).append("'");
  return label;
}

// Places each slot entry in the range it names (manifest_entry::
// slot_range; a whole range's end). 0, or -1 with the message and its
// line.
int place_entries(manifest* m, std::string* message, int* line) {
  const std::vector<manifest_slot_range>& ranges = m->slot_ranges;
  // The first range's name answers for the whole list, which holds because check_ranges has
  // already refused a mix of named and unnamed ranges.
  const bool named = !ranges.front().name.empty();
  for (manifest_entry& e : m->entries) {
    *line = e.line;
    // Before the expansion an entry is either 0, an offset into a slot, or -1, a plain flash
    // address.
    if (e.slot != 0) {
      *message = "an A/B update writes only into its slots: say 'slot'";
      return -1;
    }
    e.slot_range = -1;
    // An entry without a range name has "" here, which matches the slot of one range, so both
    // forms go through the same search.
    for (size_t k = 0; k < ranges.size(); ++k)
      if (ranges[k].name == e.slot_range_name)
        e.slot_range = static_cast<int>(k);
    if (e.slot_range < 0) {
      std::string names;
      for (const manifest_slot_range& r : ranges)
        names.append(names.empty() ? "" : ", ").append(r.name);
      *message = e.slot_range_name.empty()
                     ? format(
                           "the slots name their ranges: say which one it is "
                           "written into, e.g. 'slot %s 0 +4K'",
                           ranges.front().name.c_str())
                 : named
                     ? format("'%s' is no range of the slots, which name %s",
                              e.slot_range_name.c_str(), names.c_str())
                     : format(
                           "'%s' is no range of the slots, which are one "
                           "range each: a range in a slot is an offset from "
                           "the slot's start, e.g. 'slot 0 +4M'",
                           e.slot_range_name.c_str());
      return -1;
    }
    const manifest_slot_range& r = ranges[static_cast<size_t>(e.slot_range)];
    const uint64_t length = length_of(r.in[0]);
    if (e.end == kWholeSlotRange)
      e.end = static_cast<uint32_t>(length - 1);
    // Offsets count from 0, so an end equal to the length is already one byte too far. Slot a's
    // length serves for slot b as well, since check refuses ranges of unequal size before anything
    // is expanded.
    if (e.end >= length) {
      *message =
          named ? format(
                      "0x%08x..0x%08x reaches past the slots' range '%s', "
                      "of 0x%08llx bytes",
                      e.start, e.end, r.name.c_str(),
                      static_cast<unsigned long long>(length))
                : format(
                      "0x%08x..0x%08x reaches past the slot's 0x%08llx "
                      "bytes",
                      e.start, e.end, static_cast<unsigned long long>(length));
      return -1;
    }
  }
  return 0;
}

// The slots' ranges: one of each slot, or named ranges given in both, of
// one size in both, and apart from each other. 0, or -1 with the message
// and its line.
int check_ranges(const manifest& m, std::string* message, int* line) {
  // The first line of the slot of one range and of the named ranges: a
  // manifest that has both is refused at the later.
  int first[2] = {0, 0};
  for (const manifest_slot_range& r : m.slot_ranges)
    for (const manifest_range& in : r.in) {
      // Index 0 collects the earliest line of an unnamed range, index 1 that of a named one.
      int& f = first[r.name.empty() ? 0 : 1];
      if (in.line != 0 && (f == 0 || in.line < f))
        f = in.line;
    }
  if (first[0] != 0 && first[1] != 0) {
    *line = std::max(first[0], first[1]);
    *message =
        "a slot is one range ('slot a RANGE') or named ranges ('slot a NAME "
        "at RANGE'), alike in both slots";
    return -1;
  }
  for (const manifest_slot_range& r : m.slot_ranges) {
    // k is the slot that does hold the range and 1 - k the one that may lack it. The message
    // points at the line that exists.
    const int k = r.in[0].line == 0 ? 1 : 0;
    if (r.in[1 - k].line == 0) {
      *line = r.in[k].line;
      *message = format(
          "the range '%s' is named in slot %c only: name it in slot %c too, "
          "of the same size",
          r.name.c_str(), kSlotNames[k], kSlotNames[1 - k]);
      return -1;
    }
  }
  return 0;
}

// 0, or -1 with the message and its line.
int check(manifest* mp, std::string* message, int* line) {
  const manifest& m = *mp;
  const manifest_range& a = m.slots[0];
  const manifest_range& b = m.slots[1];
  const manifest_range* env = m.environment;
  *line = first_line(m);
  bool in_slot = false;
  for (const manifest_entry& e : m.entries)
    in_slot = in_slot || e.slot == 0;
  if (a.line == 0 || b.line == 0 || env[0].line == 0 || !in_slot) {
    *message =
        "an A/B update needs 'slot a', 'slot b', 'environment' and an entry "
        "written 'at slot' or erased as 'erase slot'";
    return -1;
  }
  // The pairing goes first: place_entries relies on the ranges being of one kind and present in
  // both slots.
  if (check_ranges(m, message, line) != 0 ||
      place_entries(mp, message, line) != 0)
    return -1;
  // Every range of both slots, for the sizes and the overlaps.
  struct placed {
    // Points into the manifest's slot_ranges, which must not grow while this list is in use.
    const manifest_slot_range* range;
    int slot;
  };
  std::vector<placed> all;
  // Slot a's ranges come first, then slot b's, so the pairs below also compare ranges within one
  // slot.
  for (int k = 0; k < 2; ++k)
    for (const manifest_slot_range& r : m.slot_ranges)
      all.push_back({&r, k});
  for (const manifest_slot_range& r : m.slot_ranges) {
    *line = std::max(r.in[0].line, r.in[1].line);
    if (length_of(r.in[0]) != length_of(r.in[1])) {
      *message = r.name.empty()
                     ? "slot b is not the size of slot a"
                     : format(
                           "%s is not the size of slot a's (0x%08llx "
                           "bytes)",
                           range_label(r, 1).c_str(),
                           static_cast<unsigned long long>(length_of(r.in[0])));
      return -1;
    }
  }
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = i + 1; j < all.size(); ++j) {
      const manifest_range& x = all[i].range->in[all[i].slot];
      const manifest_range& y = all[j].range->in[all[j].slot];
      if (!overlap(x, y))
        continue;
      // Named by the later line, against the earlier one.
      const bool y_later = y.line >= x.line;
      // List order is not line order: a range of slot a may be given after one of slot b, and the
      // message still has to start with the later of the two.
      const placed& later = y_later ? all[j] : all[i];
      const placed& earlier = y_later ? all[i] : all[j];
      *line = std::max(x.line, y.line);
      *message = format("%s overlaps %s",
                        range_label(*later.range, later.slot).c_str(),
                        range_label(*earlier.range, earlier.slot).c_str());
      return -1;
    }
  *line = env[0].line;
  const uint64_t size = length_of(env[0]);
  // The upper bound is tested before equality, so a copy that is too large is reported with its
  // own size even when the two also differ.
  if (size > kEnvMaxBytes || length_of(env[1]) > kEnvMaxBytes) {
    *message = format(
        "an environment copy of 0x%llx bytes: a copy is at most 0x%x bytes "
        "(%u KiB), what the updater reads into memory",
        static_cast<unsigned long long>(
            size > kEnvMaxBytes ? size : length_of(env[1])),
        kEnvMaxBytes, kEnvMaxBytes >> 10);
    return -1;
  }
  if (size != length_of(env[1]) || size < kEnvMinBytes) {
    *message = format(
        "the environment's copies must be of one size, 0x%x to 0x%x bytes",
        kEnvMinBytes, kEnvMaxBytes);
    return -1;
  }
  bool apart = !overlap(env[0], env[1]);
  for (const placed& p : all)
    apart = apart && !overlap(env[0], p.range->in[p.slot]) &&
            !overlap(env[1], p.range->in[p.slot]);
  if (!apart) {
    *message = "the environment's copies overlap each other or a slot";
    return -1;
  }
  // A named range nothing writes would be switched to as it is: the
  // other slot's kernel booting whatever its root file system held.
  for (size_t k = 0; k < m.slot_ranges.size(); ++k) {
    // With a slot of one range this cannot fail, as at least one slot entry was required above and
    // it was placed in that range.
    bool used = false;
    for (const manifest_entry& e : m.entries)
      used = used || e.slot_range == static_cast<int>(k);
    if (!used) {
      *line = m.slot_ranges[k].in[0].line;
      *message = format(
          "the range '%s' has no entry: the slots' ranges are written or "
          "erased by the update ('write FILE at slot %s'), or left out",
          m.slot_ranges[k].name.c_str(), m.slot_ranges[k].name.c_str());
      return -1;
    }
  }
  return 0;
}

}  // namespace

int manifest_expand_slots(manifest* m, std::string* error) {
  // A single A/B statement is enough to demand the others; a plain manifest returns here
  // untouched.
  bool any = m->slots[0].line != 0 || m->slots[1].line != 0 ||
             m->environment[0].line != 0;
  for (const manifest_entry& e : m->entries)
    any = any || e.slot == 0;
  if (!any)
    return 0;
  std::string message;
  int line = 0;
  if (check(m, &message, &line) != 0) {
    *error = manifest_error(m->name, line, message);
    return -1;
  }
  // The count is taken before the loop appends, so the slot b entries are not expanded in turn.
  // With a limit of 20, eleven lines would make 22 entries and are refused.
  const size_t count = m->entries.size();
  constexpr size_t kMaxSlotEntries = kMaxSlotTableSize / kEntryBytes;
  if (2 * count > kMaxSlotEntries) {
    *error = manifest_error(
        m->name, m->entries.back().line,
        format("%zu entries in each slot: an A/B table holds at most %zu",
               count, kMaxSlotEntries));
    return -1;
  }
  for (size_t k = 0; k < count; ++k) {
    const manifest_slot_range& r =
        m->slot_ranges[static_cast<size_t>(m->entries[k].slot_range)];
    // Copied while the offsets are still relative, before slot a's start is added below. Entries
    // are reached by index because push_back may move the vector's storage.
    manifest_entry b = m->entries[k];
    b.slot = 1;
    // The twin is the index of the slot a entry; the copy itself lands at count + k.
    b.twin = static_cast<int>(k);
    // The sums stay within 32 bits: place_entries kept the end below the range's length, so the
    // last byte is at most the range's own end.
    b.start += r.in[1].start;
    b.end += r.in[1].start;
    m->entries[k].start += r.in[0].start;
    m->entries[k].end += r.in[0].start;
    m->entries.push_back(b);
  }
  return 0;
}
