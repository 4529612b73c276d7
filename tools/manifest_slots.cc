#include "manifest_slots.h"

#include <cstdint>

#include "boot_slot.h"
#include "text_format.h"
#include "uboot_env.h"

namespace {

uint64_t length_of(const manifest_range& r) {
  return uint64_t{r.end} + 1 - r.start;
}

bool overlap(const manifest_range& x, const manifest_range& y) {
  return x.start <= y.end && y.start <= x.end;
}

// The first line of the A/B statements, for a message about them all.
int first_line(const manifest& m) {
  int line = 0;
  for (const manifest_range* r : {&m.slots[0], &m.slots[1], &m.environment[0]})
    if (r->line != 0 && (line == 0 || r->line < line))
      line = r->line;
  for (const manifest_entry& e : m.entries)
    if (e.slot == 0 && (line == 0 || e.line < line))
      line = e.line;
  return line;
}

// 0, or -1 with the message and its line.
int check(const manifest& m, std::string* message, int* line) {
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
  for (const manifest_entry& e : m.entries) {
    if (e.slot != 0) {
      *line = e.line;
      *message = "an A/B update writes only into its slots: say 'slot'";
      return -1;
    }
    if (e.end >= length_of(a)) {
      *line = e.line;
      *message =
          format("0x%08x..0x%08x reaches past the slot's 0x%08llx bytes",
                 e.start, e.end, static_cast<unsigned long long>(length_of(a)));
      return -1;
    }
  }
  *line = b.line;
  if (length_of(a) != length_of(b)) {
    *message = "slot b is not the size of slot a";
    return -1;
  }
  if (overlap(a, b)) {
    *message = "slot b overlaps slot a";
    return -1;
  }
  *line = env[0].line;
  const uint64_t size = length_of(env[0]);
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
  if (overlap(env[0], env[1]) || overlap(env[0], a) || overlap(env[0], b) ||
      overlap(env[1], a) || overlap(env[1], b)) {
    *message = "the environment's copies overlap each other or a slot";
    return -1;
  }
  return 0;
}

}  // namespace

int manifest_expand_slots(manifest* m, std::string* error) {
  bool any = m->slots[0].line != 0 || m->slots[1].line != 0 ||
             m->environment[0].line != 0;
  for (const manifest_entry& e : m->entries)
    any = any || e.slot == 0;
  if (!any)
    return 0;
  std::string message;
  int line = 0;
  if (check(*m, &message, &line) != 0) {
    *error = manifest_error(m->name, line, message);
    return -1;
  }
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
    manifest_entry b = m->entries[k];
    b.slot = 1;
    b.twin = static_cast<int>(k);
    b.start += m->slots[1].start;
    b.end += m->slots[1].start;
    m->entries[k].start += m->slots[0].start;
    m->entries[k].end += m->slots[0].start;
    m->entries.push_back(b);
  }
  return 0;
}
