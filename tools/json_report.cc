/*
 * Builds the JSON reports by appending to one string, with a stack that holds one flag for each
 * open object or array. json_open pushes a flag, json_close pops it, and json_item_start reads it
 * to place commas, newlines and indentation, so opens and closes must pair up in nesting order.
 * Values reach json_put as finished JSON, so text has to go through json_string first.
 * json_table_parts, json_plan_parts and json_result append keyed members, which is valid JSON only
 * inside an object the caller has already opened.
 */
#include "json_report.h"

#include "boot_slot.h"
#include "table_binding.h"
#include "table_check.h"
#include "table_seal.h"
#include "text_format.h"

namespace {

// The first item in a bracket gets a newline, later ones a comma and a newline; with two brackets
// open the item is indented four spaces. With nothing open the item is the document itself and
// gets no separator.
void json_item_start(json_writer* w, const char* key) {
  if (!w->empty.empty()) {
    w->text += w->empty.back() ? "\n" : ",\n";
    w->empty.back() = false;
    w->text.append(2 * w->empty.size(), ' ');
  }
  if (key != nullptr)
    w->text += json_string(key) + ": ";
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i) {
  // A plain char may be signed, and 0xe2 would then compare as a negative number.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n = 0;
  uint32_t min = 0;
  uint32_t code = 0;
  // The lead byte gives the length, the smallest code point that needs that length, and the top
  // bits. 0xc0 and 0xc1 could only begin overlong forms and 0x80 to 0xbf are continuation bytes,
  // so none of them can lead.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, code = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, code = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + n > s.size())
    return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80)
      return 0;
    // Each continuation byte adds six bits: e2 82 ac starts with code 0x2, becomes 0x82 and then
    // 0x20ac, which is not below the minimum 0x800, so the length is 3.
    code = code << 6 | (byte(i + k) & 0x3f);
  }
  // No overlong forms, surrogates or code points past U+10FFFF.
  if (code < min || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
    return 0;
  return n;
}

// Both ends are inclusive, so callers pass start + length - 1.
std::string range(uint32_t start, uint32_t end) {
  return format("{\"start\": %u, \"last\": %u}", start, end);
}

const char* slot_flags(uint32_t flags) {
  return (flags & kSealEnvActiveObsolete) != 0 ? "active-obsolete" : "counter";
}

void json_binding(json_writer* w, const image_table_view& table) {
  table_binding binding;
  char problem[kTableProblemChars];
  json_open(w, "binding", '{');
  // On failure the object still gets the same three keys, so a reader need not test which are
  // there.
  if (table_binding_read(table, &binding, problem) != 0) {
    json_put(w, "problem", json_string(problem));
    json_put(w, "compatible", kJsonNull);
    json_put(w, "partitions", "[]");
    json_close(w, '}');
    return;
  }
  json_put(w, "problem", kJsonNull);
  json_put(w, "compatible",
           binding.compatible_length == 0
               ? kJsonNull
               : json_string({binding.compatible, binding.compatible_length}));
  json_open(w, "partitions", '[');
  const unsigned char* at = binding.first;
  for (uint32_t k = 0; k < binding.partitions; ++k) {
    // Each call moves at on to the next partition, so it must run once per k, in order. The label
    // is made from that position.
    const binding_partition part = table_binding_next(&at);
    json_put(w, nullptr,
             format("{\"label\": \"mtd%u\", \"size\": %u, \"erasesize\": %u, "
                    "\"name\": %s}",
                    k, part.size, part.erasesize,
                    json_string({part.name, part.name_length}).c_str()));
  }
  json_close(w, ']');
  json_close(w, '}');
}

void json_slots(json_writer* w, const image_table_view& table, uint32_t flags) {
  slot_record record;
  if (slot_record_read(table, nullptr, &record) != 0) {
    json_put(w, "slots", kJsonNull);
    return;
  }
  json_open(w, "slots", '{');
  for (int s = 0; s < 2; ++s) {
    std::string entries = "[";
    // Bit k stands for the entry k * kEntryBytes into the table, the number json_table_parts
    // prints as its index. The list already holds '[', so a size above 1 means a comma is due.
    for (uint32_t k = 0; k < 32; ++k)
      if ((record.slot_entries[s] & (1u << k)) != 0)
        entries += format("%s%u", entries.size() > 1 ? ", " : "",
                          k * static_cast<uint32_t>(kEntryBytes));
    const char name[2] = {kSlotNames[s], '\0'};
    json_put(w, name, entries + "]");
  }
  json_open(w, "environment", '{');
  // A copy at 0x40000 of 0x10000 bytes prints as 262144 to 327679, its last byte included.
  json_put(
      w, "copies",
      format("[%s, %s]",
             range(record.env_copy[0], record.env_copy[0] + record.env_size - 1)
                 .c_str(),
             range(record.env_copy[1], record.env_copy[1] + record.env_size - 1)
                 .c_str()));
  json_put(w, "size", json_uint(record.env_size));
  json_put(w, "flags", json_string(slot_flags(flags)));
  json_close(w, '}');
  json_close(w, '}');
}

}  // namespace

void json_open(json_writer* w, const char* key, char bracket) {
  // The item is laid out at the parent's depth, so the flag for the new bracket is pushed only
  // afterwards.
  json_item_start(w, key);
  w->text += bracket;
  w->empty.push_back(true);
}

void json_close(json_writer* w, char bracket) {
  // The flag is popped before indenting, which lines the bracket up with the line that opened it.
  // An empty bracket closes on the same line, as in []. Something must be open, since back() on an
  // empty vector is undefined.
  const bool was_empty = w->empty.back();
  w->empty.pop_back();
  if (!was_empty) {
    w->text += '\n';
    w->text.append(2 * w->empty.size(), ' ');
  }
  w->text += bracket;
  if (w->empty.empty())
    w->text += '\n';
}

void json_put(json_writer* w, const char* key, const std::string& raw) {
  json_item_start(w, key);
  w->text += raw;
}

std::string json_string(std::string_view bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += format("\\u%04x", c);
    } else if (c >= 0x80) {
      // A bad byte is replaced alone and the scan resumes at the next one, so a sequence cut to e2
      // 82 gives two U+FFFD. This branch moves i itself and skips the ++i below.
      const size_t n = utf8_length(bytes, i);
      out += n == 0 ? std::string("\xef\xbf\xbd")
                    : std::string(bytes.substr(i, n));
      i += n == 0 ? 1 : n;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

std::string json_uint(uint64_t n) {
  // The cast matches %llu on platforms where uint64_t is unsigned long.
  return format("%llu", static_cast<unsigned long long>(n));
}

std::string json_bool(bool b) {
  return b ? "true" : "false";
}

void json_table_parts(json_writer* w,
                      const image_table_view& table,
                      const seal_status& seal) {
  char problem[kTableProblemChars];
  const bool ok = image_table_check(table, problem) == 0;
  json_open(w, "table", '{');
  json_put(w, "well_formed", json_bool(ok));
  json_put(w, "problem", ok ? kJsonNull : json_string(problem));
  json_open(w, "entries", '[');
  // The entries the text report lists: those within the file, up to the
  // first one outside the table area.
  const uint32_t table_size =
      table.length >= kPayloadOffset ? image_table_size(table) : 0;
  // The length test keeps image_table_entry from being asked for an entry that runs past the end
  // of the file. A table_size of 0, for a file shorter than kPayloadOffset, leaves the array
  // empty.
  for (uint32_t p = 0; p < table_size && p <= kMaxTableSize &&
                       kFirstEntryOffset + p + kEntryBytes <= table.length;
       p += kEntryBytes) {
    const image_entry e = image_table_entry(table, p);
    json_put(w, nullptr,
             format("{\"index\": %u, \"kind\": \"%s\", \"flash_start\": %u, "
                    "\"flash_end\": %u, \"size\": %u, \"offset\": %u, "
                    "\"reservations\": %u}",
                    p, e.size == 0 ? "erase" : "write", e.flash_start_address,
                    e.flash_end_address, e.size, e.offset, e.reservations));
  }
  json_close(w, ']');
  json_put(w, "payload_bytes",
           table.length >= kPayloadOffset
               ? json_uint(table.length - kPayloadOffset)
               : kJsonNull);
  json_close(w, '}');

  if (!seal.present) {
    json_put(w, "seal", kJsonNull);
  } else {
    json_open(w, "seal", '{');
    json_put(w, "valid", json_bool(seal.valid));
    json_put(w, "problem", seal.valid ? kJsonNull : json_string(seal.problem));
    json_put(w, "digest", json_string(seal.digest));
    json_put(w, "flags", json_uint(seal.flags));
    json_put(w, "verify", json_bool((seal.flags & kSealVerify) != 0));
    json_put(w, "skip_unchanged",
             json_bool((seal.flags & kSealSkipUnchanged) != 0));
    json_close(w, '}');
  }
  // Binding, slots and release are read out only when both the table check and the seal pass;
  // otherwise their keys are written as null. The seal's own digest and flags are shown even when
  // it is not valid.
  const bool trusted = ok && seal.present && seal.valid;
  if (trusted && seal.bound)
    json_binding(w, table);
  else
    json_put(w, "binding", kJsonNull);
  if (trusted && (seal.flags & kSealSlots) != 0)
    json_slots(w, table, seal.flags);
  else
    json_put(w, "slots", kJsonNull);
  if (trusted && seal.release != 0) {
    json_open(w, "release", '{');
    json_put(w, "number", json_uint(seal.release));
    json_put(w, "downgrade", json_bool(seal.downgrade));
    json_close(w, '}');
  } else {
    json_put(w, "release", kJsonNull);
  }
}

void json_plan_parts(json_writer* w,
                     const flash_layout& layout,
                     const update_plan& plan) {
  json_open(w, "partitions", '[');
  // The end of a partition is exclusive, so its size is end - start. An erasesize of 0 is printed
  // as a number only when erasesize_zero is set; otherwise it becomes null.
  for (const partition_info& info : layout.partitions)
    json_put(w, nullptr,
             format("{\"label\": %s, \"device\": %s, \"start\": %u, "
                    "\"size\": %u, \"erasesize\": %s, \"name\": %s}",
                    json_string(info.label).c_str(),
                    json_string(info.mtd->dev_path).c_str(), info.mtd->start,
                    info.mtd->end - info.mtd->start,
                    info.erasesize != 0 || info.erasesize_zero
                        ? json_uint(info.erasesize).c_str()
                        : kJsonNull,
                    json_string(info.name).c_str()));
  json_close(w, ']');
  json_open(w, "plan", '[');
  if (plan.table_ok) {
    // The plan is grouped by device, so the entries are walked once per partition and pieces
    // belonging to another index are passed over. Within a device the pieces keep the plan's
    // order.
    for (size_t k = 0; k < layout.partitions.size(); ++k) {
      std::vector<std::string> pieces;
      uint64_t erased = 0;
      uint64_t written = 0;
      for (const plan_entry& e : plan.entries)
        for (const plan_piece& piece : e.pieces) {
          if (piece.partition != k)
            continue;
          const burn_piece& c = piece.cut;
          // Erase and write are judged separately: a piece whose status is not kStatusOk is still
          // listed, but with null for both ranges and nothing added to the totals.
          const bool erase = piece.status == kStatusOk && piece.erase_known;
          const bool write = piece.status == kStatusOk && !c.erase_only;
          erased += erase ? piece.erase_length : 0;
          written += write ? c.len : 0;
          // With start_off 4096, erase_length 65536 and len 4660, erase is 4096 to 69631 and write
          // is 4096 to 8755. The strings behind c_str() last until the whole format call is done.
          pieces.push_back(format(
              "{\"index\": %u, \"status\": %d, \"erase\": %s, \"write\": %s}",
              e.p, piece.status,
              erase ? range(c.start_off, c.start_off + piece.erase_length - 1)
                          .c_str()
                    : kJsonNull,
              write ? range(c.start_off, c.start_off + c.len - 1).c_str()
                    : kJsonNull));
        }
      if (pieces.empty())
        continue;
      const partition_info& info = layout.partitions[k];
      json_open(w, nullptr, '{');
      json_put(w, "device", json_string(info.mtd->dev_path));
      json_put(w, "name", json_string(info.name));
      json_open(w, "pieces", '[');
      for (const std::string& piece : pieces)
        json_put(w, nullptr, piece);
      json_close(w, ']');
      json_put(w, "erase_bytes", json_uint(erased));
      json_put(w, "write_bytes", json_uint(written));
      json_close(w, '}');
    }
  }
  json_close(w, ']');
}

void json_result(json_writer* w,
                 const char* outcome,
                 const std::string& line,
                 int status,
                 bool status_known) {
  json_open(w, "result", '{');
  json_put(w, "outcome", json_string(outcome));
  json_put(w, "line", line.empty() ? kJsonNull : json_string(line));
  // Without a known status both numbers are null, so a reader cannot take a placeholder for a real
  // result.
  json_put(w, "status", status_known ? format("%d", status) : kJsonNull);
  json_put(w, "exit_status",
           status_known ? format("%d", plan_exit_status(status)) : kJsonNull);
  json_close(w, '}');
}
