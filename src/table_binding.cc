/*
 * Reads the record that ties a sealed table to a device, then compares it with what the device
 * lists. table_binding_read has to accept the record first: it proves that the lengths inside add
 * up to the record's own, and the later checks walk the same entries through table_binding_next,
 * which tests nothing itself. The binding points into the table, so the table must stay in memory
 * as long as the binding is used. A check stops at its first mismatch and leaves one refusal line
 * in the caller's buffer.
 */
#include "table_binding.h"

#include <cstring>

#include "boot_slot.h"
#include "report.h"

namespace {

// The bytes of a quoted name or string in a message: a device's
// compatible string in full, every byte of it escaped, and so any name.
using message_text = char[4 * kMaxDeviceCompatible + 3];

// A name or string for a message: quoted, escaped as the report shows
// strings from the table or the device.
void quote(message_text& out, const char* text, uint32_t length) {
  out[0] = '"';
  // The buffer's 4 * 4096 + 3 = 16387 bytes leave 16385 for the escaped text and its NUL. The
  // closing quote then overwrites that NUL, and the last spare byte takes a new one.
  format_escaped(out + 1, sizeof out - 2, text, length);
  const size_t end = std::strlen(out);
  out[end] = '"';
  out[end + 1] = '\0';
}

// "Image table refused: SUBJECT RECORDED recorded, DEVICE on this device."
int refuse(char (&problem)[kTableProblemChars],
           const char* subject,
           const char* recorded,
           const char* device) {
  format_text(problem, sizeof problem,
              "Image table refused: %s%s recorded, %s on this device.", subject,
              recorded, device);
  return -1;
}

}  // namespace

int table_binding_read(const image_table_view& table,
                       table_binding* binding,
                       char (&problem)[kTableProblemChars]) {
  table_binding_locator locator;
  std::memcpy(&locator, table.base + kBindingLocatorOffset, sizeof locator);
  const uint64_t payload_length = table.length - kPayloadOffset;
  // Added in 64 bits so that a large offset cannot wrap: 0xfffffff0 + 0x20 gives 0x100000010,
  // which fails the bound, where 32 bits would give 0x10.
  const uint64_t end = uint64_t{locator.offset} + locator.length;
  bool ok =
      std::memcmp(locator.magic, kBindingMagic, sizeof kBindingMagic) == 0 &&
      end <= payload_length && locator.length >= kBindingHeaderBytes;
  uint64_t used = kBindingHeaderBytes;
  // Pointed at only once the record is known to lie inside the payload.
  const unsigned char* at = table.base + kPayloadOffset;
  if (ok) {
    at += locator.offset;
    // The fields are filled before their limits are tested, so the binding means something only
    // when the function returns 0.
    binding->compatible_length = word_at(at);
    binding->partitions = word_at(at + 4);
    binding->compatible = reinterpret_cast<const char*>(at + used);
    used += binding->compatible_length;
    binding->first = at + used;
    ok = binding->compatible_length <= kMaxCompatible &&
         binding->partitions <= kMaxBindingPartitions;
  }
  // The fixed 12 bytes must fit before the name length in them is read. A name running past the
  // record is caught by the next turn's test or, after the last partition, by the comparison
  // below.
  for (uint32_t k = 0; ok && k < binding->partitions; ++k) {
    ok = used + kBindingPartitionBytes <= locator.length;
    if (ok) {
      const uint32_t name_length = word_at(at + used + 8);
      used += kBindingPartitionBytes + name_length;
      ok = name_length <= kMaxBindingName;
    }
  }
  // The parts must fill the record exactly, so spare bytes are refused too. A 10-byte compatible
  // string and one partition with a 4-byte name need a length of 8 + 10 + 12 + 4 = 34.
  if (!ok || used != locator.length) {
    format_text(problem, sizeof problem,
                "Image table refused: the seal's binding record is damaged.");
    return -1;
  }
  return 0;
}

binding_partition table_binding_next(const unsigned char** at) {
  const unsigned char* p = *at;
  const binding_partition part{word_at(p), word_at(p + 4), word_at(p + 8),
                               reinterpret_cast<const char*>(p + 12)};
  *at = p + kBindingPartitionBytes + part.name_length;
  return part;
}

int binding_check_compatible(const table_binding& binding,
                             const char* listed,
                             long length,
                             char (&problem)[kTableProblemChars]) {
  const uint32_t want = binding.compatible_length;
  // Only whole strings count: a list cut short may end in part of one.
  while (length > 0 && listed[length - 1] != '\0')
    --length;
  long first_end = 0;
  for (long at = 0; at < length;) {
    long end = at;
    while (end < length && listed[end] != '\0')
      ++end;
    if (at == 0)
      first_end = end;
    // Comparing lengths first rules out prefixes: a recorded "a,b" does not match a listed "a,b2".
    // A negative length skips both loops unchanged and later selects the message, so the list is
    // not read then.
    if (static_cast<uint32_t>(end - at) == want &&
        std::memcmp(listed + at, binding.compatible, want) == 0)
      return 0;
    at = end + 1;
  }
  message_text recorded, device;
  quote(recorded, binding.compatible, want);
  if (length < 0)
    format_text(device, sizeof device,
                length == -1 ? "no /proc/device-tree/compatible"
                             : "a /proc/device-tree/compatible of more than "
                               "4096 bytes");
  else
    quote(device, listed, static_cast<uint32_t>(first_end));
  return refuse(problem, "compatible ", recorded, device);
}

int binding_check_layout(const table_binding& binding,
                         const pelk_mtd_info* partitions,
                         char (&problem)[kTableProblemChars]) {
  const unsigned char* at = binding.first;
  const pelk_mtd_info* p = partitions;
  // Both lists advance together, so position alone pairs them. Partitions the device lists after
  // the last recorded one are not looked at.
  for (uint32_t k = 0; k < binding.partitions; ++k, p = p ? p->next : p) {
    const binding_partition want = table_binding_next(&at);
    message_text subject, recorded, device;
    quote(recorded, want.name, want.name_length);
    if (!p) {
      format_text(subject, sizeof subject, "mtd%u ", k);
      return refuse(problem, subject, recorded, "missing");
    }
    if (p->name_length != want.name_length ||
        std::memcmp(p->name, want.name, want.name_length) != 0) {
      format_text(subject, sizeof subject, "mtd%u name ", k);
      quote(device, p->name, p->name_length);
      return refuse(problem, subject, recorded, device);
    }
    const uint32_t size = p->end - p->start;
    const bool size_differs = size != want.size;
    if (size_differs || !p->erasesize_listed ||
        p->erasesize != want.erasesize) {
      // The subject must be built first, since it quotes the name from recorded, which the next
      // call overwrites with the number. When both sizes differ, the partition size is the one
      // reported.
      format_text(subject, sizeof subject, "mtd%u %s %s ", k, recorded,
                  size_differs ? "size" : "erase size");
      format_text(recorded, sizeof recorded, "0x%08x",
                  size_differs ? want.size : want.erasesize);
      // A line without an erase size shows 0.
      format_text(device, sizeof device, "0x%08x",
                  size_differs ? size : p->erasesize);
      return refuse(problem, subject, recorded, device);
    }
  }
  return 0;
}

int binding_check_environment(const table_binding& binding,
                              const image_table_view& table,
                              char (&problem)[kTableProblemChars]) {
  if (binding.partitions == 0)
    return 0;
  // Copy addresses count from the start of mtd0 with the partitions laid end to end, so the sum of
  // the sizes is the first address past them. With sizes 0x40000 and 0x10000 it is 0x50000: a
  // 0x10000-byte copy at 0x40000 just fits, one at 0x48000 is refused.
  uint64_t bound_end = 0;
  const unsigned char* at = binding.first;
  for (uint32_t k = 0; k < binding.partitions; ++k)
    bound_end += table_binding_next(&at).size;
  slot_record record;
  // These bytes are a slot record only in an A/B table, so the caller tests kSealSlots before
  // calling.
  std::memcpy(&record, table.base + kSlotRecordOffset, sizeof record);
  for (int k = 0; k < 2; ++k) {
    if (uint64_t{record.env_copy[k]} + record.env_size > bound_end) {
      format_text(problem, sizeof problem,
                  "Image table refused: environment copy %d at 0x%08x is not "
                  "inside the bound partitions mtd0..mtd%u.",
                  k + 1, record.env_copy[k], binding.partitions - 1);
      return -1;
    }
  }
  return 0;
}
