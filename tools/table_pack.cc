#include "table_pack.h"

#include <cstdio>
#include <cstring>

#include "boot_slot.h"
#include "entry_overlap.h"
#include "image_table.h"
#include "input_file.h"
#include "manifest_slots.h"
#include "table_bind.h"
#include "table_check.h"
#include "table_seal.h"
#include "text_format.h"

namespace {

void put_le(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Checks one write entry's data against its range and appends it.
int add_data(const manifest& m,
             const manifest_entry& e,
             std::vector<unsigned char>* payload,
             uint32_t* size,
             std::string* error) {
  // Nothing past what the range can take is read: a device, or a file far
  // larger than its range, is refused before its bytes fill memory.
  const uint64_t range_length = uint64_t{e.end} + 1 - e.start;
  std::vector<unsigned char> data;
  std::string reason;
  const int read = read_input_file(e.path, range_length, &data, &reason);
  if (read == kInputTooLarge) {
    *error = manifest_error(
        m.name, e.line,
        format("'%s' is %s, larger than its range of 0x%08llx bytes",
               e.file.c_str(), reason.c_str(),
               static_cast<unsigned long long>(range_length)));
    return -1;
  }
  if (read != 0) {
    *error = manifest_error(m.name, e.line, "cannot read " + reason);
    return -1;
  }
  if (data.empty()) {
    *error = manifest_error(m.name, e.line,
                            "'" + e.file +
                                "' is empty: an entry without data erases "
                                "its whole range; say 'erase' for that");
    return -1;
  }
  if (payload->size() + data.size() > UINT32_MAX) {
    *error = manifest_error(m.name, e.line,
                            "the payload grows past 4 GiB at '" + e.file + "'");
    return -1;
  }
  *size = static_cast<uint32_t>(data.size());
  payload->insert(payload->end(), data.begin(), data.end());
  return 0;
}

// Refuses a later entry whose erase reaches data an earlier one wrote,
// naming both manifest lines.
int check_overlap(const manifest& m,
                  const std::vector<image_entry>& entries,
                  uint32_t erase_size,
                  std::string* error) {
  entry_overlap o{};
  if (!entries_find_overlap(entries, erase_size, &o))
    return 0;
  const manifest_entry& earlier = m.entries[o.earlier];
  char message[768];
  std::snprintf(
      message, sizeof message,
      "erasing %s0x%08llx..0x%08llx destroys data that line %d wrote ('%s' "
      "at 0x%08llx..0x%08llx)",
      erase_size == 0 ? "" : "the blocks ",
      static_cast<unsigned long long>(o.erase_from),
      static_cast<unsigned long long>(o.erase_to - 1), earlier.line,
      earlier.file.c_str(), static_cast<unsigned long long>(o.data_from),
      static_cast<unsigned long long>(o.data_to - 1));
  *error = manifest_error(m.name, m.entries[o.later].line, message);
  return -1;
}

// With a listing, each environment copy must be whole erase blocks of its
// partition (as the listing gives its erase size): the updater erases the
// blocks a copy lies in to write it, and refuses a copy that is not. Two
// copies in one block would be one erase. 0, or -1 with *error.
int check_env_blocks(const manifest& m,
                     const flash_layout& layout,
                     const slot_record& record,
                     std::string* error) {
  const uint32_t size = record.env_size;
  for (int k = 0; k < 2; ++k) {
    const uint32_t at = record.env_copy[k];
    for (const partition_info& info : layout.partitions) {
      const pelk_mtd_info& p = *info.mtd;
      const uint32_t block = info.erasesize;
      if (at < p.start || at >= p.end || block == 0 ||
          ((at - p.start) % block == 0 && size % block == 0))
        continue;
      // The blocks of the partition each copy reaches.
      const uint32_t other = record.env_copy[1 - k];
      const bool shared =
          other >= p.start && other < p.end &&
          (other - p.start) / block <= (at - p.start + size - 1) / block &&
          (at - p.start) / block <= (other - p.start + size - 1) / block;
      const std::string also =
          shared ? format(
                       ", and copy %d lies in the same erase block: "
                       "writing either copy would erase the other",
                       2 - k)
                 : "";
      *error = manifest_error(
          m.name, m.environment[0].line,
          format("environment copy %d at 0x%08x +0x%08x: not whole erase "
                 "blocks of %s (erase size 0x%08x)%s; give each copy whole "
                 "erase blocks",
                 k + 1, at, size, info.label.c_str(), block, also.c_str()));
      return -1;
    }
  }
  return 0;
}

// A range given in flash addresses, against the partitions the listing
// puts it over. The updater cuts a range at partition boundaries and
// refuses a piece that does not end on an erase block: a range whose last
// byte is the first of an erase block was written with END exclusive. A
// range that covers some partitions whole and another only in part is
// what a partition-relative address taken as a flash address makes ('at 0
// +4M' meant in the kernel's partition, over the boot loader and its
// environment): refused, as nothing on the device would catch it. A range
// over whole partitions, or across one boundary, is taken as written. 0,
// or -1 with *message.
int check_address_range(const flash_layout& layout,
                        uint32_t start,
                        uint32_t end,
                        bool cover,
                        std::string* message) {
  const partition_info* last = nullptr;
  std::string whole;
  std::string part;
  for (const partition_info& info : layout.partitions) {
    if (info.mtd->end <= start || info.mtd->start > end)
      continue;
    const bool all =
        start <= info.mtd->start && uint64_t{end} + 1 >= info.mtd->end;
    std::string& names = all ? whole : part;
    names += (names.empty() ? "" : ", ") + info.name;
    last = &info;
  }
  if (!last || uint64_t{end} >= last->mtd->end)
    return 0;  // past the partitions: the plan's own checks refuse it
  const uint32_t block = last->erasesize;
  if (!cover && block != 0 && end > start &&
      (end - last->mtd->start) % block == 0) {
    *message = format(
        "range 0x%08x..0x%08x ends on the first byte of an erase block of "
        "%s: END is the range's last byte, inclusive: write 0x%08x..0x%08x "
        "or 0x%08x +0x%x",
        start, end, last->name.c_str(), start, end - 1, start, end - start);
    return -1;
  }
  if (cover && !whole.empty() && !part.empty()) {
    *message = format(
        "range 0x%08x..0x%08x covers partitions %s whole and %s only in "
        "part: if 0x%x is an offset inside a partition, name it: 'NAME 0x%x "
        "+0x%x'",
        start, end, whole.c_str(), part.c_str(), start, start, end - start + 1);
    return -1;
  }
  return 0;
}

// Every range of the manifest given in flash addresses, outside the
// slots (a slot's entries are checked by its ranges), against the layout:
// its END, before the binding's check puts the updater's words on it, or
// (cover) the partitions it covers, after the binding's refusals.
int check_address_ranges(const manifest& m,
                         const flash_layout& layout,
                         bool cover,
                         std::string* error) {
  std::string message;
  for (const manifest_entry& e : m.entries) {
    if (e.slot == -1 && e.partition.empty() &&
        check_address_range(layout, e.start, e.end, cover, &message) != 0) {
      *error = manifest_error(m.name, e.line, message);
      return -1;
    }
  }
  for (const manifest_slot_range& slot_range : m.slot_ranges)
    for (const manifest_range& r : slot_range.in) {
      if (r.line != 0 && r.partition.empty() &&
          check_address_range(layout, r.start, r.end, cover, &message) != 0) {
        *error = manifest_error(m.name, r.line, message);
        return -1;
      }
    }
  return 0;
}

// Writes the slot record into the table area: which entries are in each
// slot, and the environment's copies, which must each lie inside one
// partition of `layout` when given, and be whole erase blocks of it, or
// of erase_size when given.
int pack_slots(const manifest& m,
               uint32_t erase_size,
               const flash_layout* layout,
               std::vector<unsigned char>* table,
               std::string* error) {
  slot_record record{};
  std::memcpy(record.magic, kSlotMagic, sizeof kSlotMagic);
  for (size_t k = 0; k < m.entries.size(); ++k)
    record.slot_entries[m.entries[k].slot] |= 1u << k;
  record.env_size = m.environment[0].end + 1 - m.environment[0].start;
  for (int k = 0; k < 2; ++k) {
    const uint32_t at = m.environment[k].start;
    record.env_copy[k] = at;
    if (erase_size != 0 &&
        (at % erase_size != 0 || record.env_size % erase_size != 0)) {
      *error = manifest_error(
          m.name, m.environment[0].line,
          format("the environment's copy at 0x%08x is not on 0x%x-byte "
                 "erase blocks",
                 at, erase_size));
      return -1;
    }
    if (layout && !slot_partition_of(layout->head, at, record.env_size)) {
      *error = manifest_error(
          m.name, m.environment[0].line,
          format("the environment's copy at 0x%08x is not inside one "
                 "partition",
                 at));
      return -1;
    }
  }
  if (layout && check_env_blocks(m, *layout, record, error) != 0)
    return -1;
  std::memcpy(table->data() + kSlotRecordOffset, &record, sizeof record);
  return 0;
}

}  // namespace

int table_pack(const manifest& m,
               uint32_t erase_size,
               std::vector<unsigned char>* out,
               std::string* error,
               bool sealed,
               const flash_layout* layout,
               const std::string& listing_name) {
  const bool bound = layout || !m.compatible.empty();
  const bool slots = manifest_has_slots(m);
  if (slots && !sealed) {
    *error = manifest_error(m.name, m.slots[0].line,
                            "an A/B update is sealed: it cannot go with "
                            "--plain");
    return -1;
  }
  if (slots && m.entries.size() * kEntryBytes > kMaxSlotTableSize) {
    *error = format("%s: %zu entries: an A/B table holds at most %u",
                    m.name.c_str(), m.entries.size(),
                    static_cast<unsigned>(kMaxSlotTableSize / kEntryBytes));
    return -1;
  }
  if (bound && !sealed) {
    *error = m.compatible.empty()
                 ? "--proc-mtd binds a sealed table: it cannot go with --plain"
                 : manifest_error(m.name, m.compatible_line,
                                  "'option compatible' binds a sealed table: "
                                  "it cannot go with --plain");
    return -1;
  }
  if (m.entries.size() > kMaxManifestEntries) {
    *error = format("%s: %zu entries: an image table holds at most %zu",
                    m.name.c_str(), m.entries.size(), kMaxManifestEntries);
    return -1;
  }
  // Options set a sealed table's flags; a plain table has nowhere to keep
  // them, so they would be dropped without a word.
  if (!sealed && (m.verify_line != 0 || m.skip_unchanged_line != 0)) {
    const int line =
        m.verify_line != 0 && (m.skip_unchanged_line == 0 ||
                               m.verify_line < m.skip_unchanged_line)
            ? m.verify_line
            : m.skip_unchanged_line;
    *error = manifest_error(m.name, line,
                            "an option sets a sealed table's flags, and "
                            "--plain packs no seal");
    return -1;
  }
  if (sealed && m.entries.size() > kMaxSealedEntries) {
    *error = format(
        "%s: %zu entries: a sealed table holds at most %zu, its seal takes "
        "the last %zu bytes of the table area (--plain packs up to %zu)",
        m.name.c_str(), m.entries.size(), kMaxSealedEntries, kSealBytes,
        kMaxManifestEntries);
    return -1;
  }
  std::vector<unsigned char> table(kPayloadOffset, 0);
  std::vector<unsigned char> payload;
  std::vector<image_entry> entries;
  put_le(table.data(), static_cast<uint32_t>(m.entries.size() * kEntryBytes));
  for (size_t k = 0; k < m.entries.size(); ++k) {
    const manifest_entry& e = m.entries[k];
    if (erase_size != 0 && (e.start % erase_size != 0 ||
                            (uint64_t{e.end} + 1) % erase_size != 0)) {
      // An END on the first byte of a block was meant one past the range.
      const std::string hint =
          e.start % erase_size == 0 && e.end > e.start &&
                  e.end % erase_size == 0
              ? format(
                    ": END is the range's last byte, inclusive: "
                    "0x%08x..0x%08x",
                    e.start, e.end - 1)
              : "";
      *error = manifest_error(
          m.name, e.line,
          format("range 0x%08x..0x%08x does not start and end on 0x%x-byte "
                 "erase blocks%s",
                 e.start, e.end, erase_size, hint.c_str()));
      return -1;
    }
    // An erase-only entry keeps offset 0: the updater only prints it.
    uint32_t offset = e.erase_only ? 0 : static_cast<uint32_t>(payload.size());
    uint32_t size = 0;
    if (e.twin >= 0) {
      // Slot b's entry holds slot a's data: stored once.
      offset = entries[static_cast<size_t>(e.twin)].offset;
      size = entries[static_cast<size_t>(e.twin)].size;
    } else if (!e.erase_only && add_data(m, e, &payload, &size, error) != 0) {
      return -1;
    }
    unsigned char* record = table.data() + kFirstEntryOffset + k * kEntryBytes;
    put_le(record + 0, e.reservations);
    put_le(record + 4, offset);
    put_le(record + 8, size);
    put_le(record + 12, e.start);
    put_le(record + 16, e.end);
    entries.push_back({e.reservations, offset, size, e.start, e.end});
  }
  if (check_overlap(m, entries, erase_size, error) != 0)
    return -1;
  table.insert(table.end(), payload.begin(), payload.end());
  if (slots && pack_slots(m, erase_size, layout, &table, error) != 0)
    return -1;
  // The release, in the fill before the slot record (src/boot_slot.h).
  if (slots && m.release != 0)
    put_le(table.data() + kReleaseOffset, m.release);
  if (layout && check_address_ranges(m, *layout, false, error) != 0)
    return -1;
  if (bound && table_bind(m, layout, listing_name, &table, error) != 0)
    return -1;
  if (layout && check_address_ranges(m, *layout, true, error) != 0)
    return -1;
  if (sealed)
    table_seal_write(
        table.data(), table.size(),
        (m.verify ? kSealVerify : 0) |
            (m.skip_unchanged ? kSealSkipUnchanged : 0) |
            (bound ? kSealBound : 0) | (slots ? kSealSlots : 0) |
            (slots && m.env_active_obsolete ? kSealEnvActiveObsolete : 0) |
            (slots && m.release != 0 ? kSealRelease : 0) |
            (slots && m.release != 0 && m.downgrade ? kSealDowngrade : 0) |
            (slots && m.retry ? kSealRetry : 0));

  // The last word goes to the updater's own check of the whole table.
  char problem[kTableProblemChars];
  table_seal seal;
  const image_table_view view{table.data(), table.size()};
  table_binding binding;
  slot_record record;
  if (image_table_check(view, problem) != 0 ||
      (sealed && table_seal_check(view, &seal, problem) != 0) ||
      (bound && table_binding_read(view, &binding, problem) != 0)) {
    *error = m.name + ": " + problem;
    return -1;
  }
  if (slots &&
      slot_record_read(view, layout ? layout->head : nullptr, &record) != 0) {
    *error = m.name + ": " + kSlotRecordRefused;
    return -1;
  }
  *out = std::move(table);
  return 0;
}
