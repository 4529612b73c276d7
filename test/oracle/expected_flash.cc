#include "expected_flash.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPayloadStart = 512;
constexpr uint32_t kEntryLength = 20;
constexpr uint32_t kLargestTableSize = 500;

uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

void append(std::string* s, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void append(std::string* s, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  s->append(line);
}

void mark_erased(expected_run* run, uint64_t from, uint64_t to) {
  for (uint64_t a = from; a < to; ++a) {
    run->flash[a] = 0xff;
    run->state[a] = kErased;
  }
}

void mark_written(expected_run* run,
                  uint64_t at,
                  const unsigned char* data,
                  uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    run->flash[at + i] = data[i];
    run->state[at + i] = kWritten;
  }
}

struct entry {
  uint32_t reservations, offset, size, first, last;
};

// Places one entry: its range goes partition by partition from its first
// byte; a piece whose bounds, in the partition's own offsets, are not on
// erase blocks stops the run. A write piece gets as much of the remaining
// data as fits, and only the erase blocks that data covers are erased.
int place_entry(const entry& e,
                const unsigned char* payload,
                const std::vector<board_partition>& parts,
                uint64_t erase_size,
                expected_run* run) {
  uint64_t cur = e.first;
  const uint64_t range_end = uint64_t{e.last} + 1;
  uint64_t data_off = e.offset;
  uint64_t remaining = e.size;
  for (const board_partition& part : parts) {
    const uint64_t part_end = uint64_t{part.start} + part.size;
    if (cur < part.start || cur >= part_end)
      continue;
    const uint64_t piece_end = std::min(part_end, range_end);
    const uint64_t start_off = cur - part.start;
    const uint64_t end_off = piece_end - part.start;
    if (start_off % erase_size != 0 || end_off % erase_size != 0) {
      append(&run->report,
             "erase section (0x%08" PRIx64 ", 0x%08" PRIx64 ") don't align\n",
             start_off, end_off);
      return -3;
    }
    if (e.size == 0) {
      mark_erased(run, cur, piece_end);
    } else {
      const uint64_t n = std::min(remaining, piece_end - cur);
      const uint64_t blocks = (n + erase_size - 1) / erase_size * erase_size;
      mark_erased(run, cur, cur + std::min(piece_end - cur, blocks));
      mark_written(run, cur, payload + data_off, n);
      data_off += n;
      remaining -= n;
    }
    if (piece_end == range_end)
      return 0;
    cur = piece_end;
  }
  run->report.append("Can't find the partition of image.\n");
  return -1;
}

}  // namespace

unsigned char old_flash_byte(uint32_t address) {
  uint32_t x = address * 0x9e3779b1u;
  x ^= x >> 15;
  x *= 0x85ebca6bu;
  x ^= x >> 13;
  return static_cast<unsigned char>((x >> 8) % 0xff);
}

int parse_layout(const std::string& text,
                 std::vector<board_partition>* parts,
                 std::string* problem) {
  parts->clear();
  uint64_t start = 0;
  const char* p = text.c_str();
  while (*p != '\0') {
    char* after = nullptr;
    const unsigned long long size = std::strtoull(p, &after, 0);
    if (after == p || size == 0 || *after != '(') {
      *problem = "bad partition size in layout: " + text;
      return -1;
    }
    const char* name_end = std::strchr(after, ')');
    if (name_end == nullptr) {
      *problem = "unclosed partition name in layout: " + text;
      return -1;
    }
    if (start + size > UINT32_MAX) {
      *problem = "layout larger than 4 GiB: " + text;
      return -1;
    }
    parts->push_back(
        {static_cast<uint32_t>(start), static_cast<uint32_t>(size),
         std::string(after + 1, static_cast<size_t>(name_end - after - 1))});
    start += size;
    p = name_end + 1;
    if (*p == ',')
      ++p;
  }
  if (parts->empty()) {
    *problem = "empty layout";
    return -1;
  }
  return 0;
}

int expect_run(const std::vector<unsigned char>& table,
               const std::vector<board_partition>& parts,
               uint32_t erase_size,
               expected_run* out,
               std::string* problem) {
  if (table.size() < kPayloadStart || erase_size == 0 || parts.empty()) {
    *problem = "table shorter than 512 bytes, erase size 0 or no partitions";
    return -1;
  }
  const uint64_t total = uint64_t{parts.back().start} + parts.back().size;
  out->flash.resize(total);
  out->state.assign(total, kUntouched);
  for (uint64_t a = 0; a < total; ++a)
    out->flash[a] = old_flash_byte(static_cast<uint32_t>(a));
  out->report.clear();

  const uint32_t table_size = le32(table.data());
  if (table_size > kLargestTableSize) {
    *problem = "table size beyond the 512-byte table area";
    return -1;
  }
  append(&out->report, "image table size:0x%08x\n", table_size);
  const unsigned char* payload = table.data() + kPayloadStart;
  const uint64_t payload_length = table.size() - kPayloadStart;
  int status = 0;
  for (uint32_t p = 0; p < table_size; p += kEntryLength) {
    const unsigned char* raw = table.data() + 4 + p;
    const entry e{le32(raw), le32(raw + 4), le32(raw + 8), le32(raw + 12),
                  le32(raw + 16)};
    if (e.last < e.first || e.last == UINT32_MAX ||
        e.size > uint64_t{e.last} + 1 - e.first ||
        (e.size != 0 && uint64_t{e.offset} + e.size > payload_length)) {
      char line[96];
      std::snprintf(line, sizeof line,
                    "entry at index:%u is not a well-formed entry", p);
      *problem = line;
      return -1;
    }
    append(&out->report, "index:%d\n", static_cast<int>(p));
    append(&out->report, "reservations:0x%08x\n", e.reservations);
    append(&out->report, "offset:0x%08x\n", e.offset);
    append(&out->report, "size:0x%08x\n", e.size);
    append(&out->report, "flash start address:0x%08x\n", e.first);
    append(&out->report, "flash end address:0x%08x\n", e.last);
    out->report.append("\n\n");
    status = place_entry(e, payload, parts, erase_size, out);
    if (status != 0)
      break;
  }
  out->report.append("fwupdate end!\n");
  out->exit_status = status & 0xff;
  return 0;
}
