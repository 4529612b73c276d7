// The table check and the cutting of ranges into pieces, on an arbitrary
// table-and-payload blob and an arbitrary partition map. The input is
//   byte 0          number of partitions, modulo 9
//   4 bytes each    partition sizes, little-endian
//   4 bytes         an erase size for the erase-length bound
//   2 bytes         payload extension in 256-byte units, added after
//                   the blob (zero where the table area reads it)
//   the rest        the table-and-payload blob
// with missing header bytes read as 0. The pieces are taken the way the
// driver takes them: nothing unless the whole table passes the check,
// then entry after entry until the map has no partition for a range.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "burn_plan.h"
#include "fuzz_check.h"
#include "image_table.h"
#include "mtd_partitions.h"
#include "piece_policy.h"
#include "table_check.h"

namespace {

constexpr size_t kMaxPartitions = 8;
constexpr size_t kExtensionUnit = 256;
constexpr size_t kMaxBlob = 0x10000 + 0xffff * kExtensionUnit;

struct input_reader {
  const uint8_t* data;
  size_t size;
  size_t at;
};

uint32_t read_le(input_reader* in, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i, ++in->at)
    if (in->at < in->size)
      v |= uint32_t{in->data[in->at]} << (8 * i);
  return v;
}

// The blob ends right before an unreadable page, so that touching a byte
// past the payload faults even where the arithmetic says it should not.
const unsigned char* place_blob(const uint8_t* bytes,
                                size_t n,
                                size_t extension) {
  static unsigned char* area = nullptr;
  static size_t area_size = 0;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (!area) {
    area_size = (kMaxBlob + page - 1) / page * page;
    void* m = mmap(nullptr, area_size + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    FUZZ_CHECK(m != MAP_FAILED);
    area = static_cast<unsigned char*>(m);
    FUZZ_CHECK(mprotect(area + area_size, page, PROT_NONE) == 0);
  }
  unsigned char* base = area + area_size - n - extension;
  std::memcpy(base, bytes, n);
  // Only the bytes that the table area may read are cleared; the cut
  // never looks at payload contents, and clearing megabytes per input
  // would slow the fuzzing down tenfold.
  std::memset(base + n, 0,
              extension < kPayloadOffset ? extension : kPayloadOffset);
  return base;
}

// What the table check must refuse, stated from the table layout alone.
bool table_is_well_formed(const image_table_view& table) {
  if (table.length < kPayloadOffset)
    return false;
  const uint32_t table_size = image_table_size(table);
  if (table_size > kMaxTableSize)
    return false;
  const uint64_t payload_length = table.length - kPayloadOffset;
  for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
    const image_entry e = image_table_entry(table, p);
    const uint64_t range_end = uint64_t{e.flash_end_address} + 1;
    if (range_end > UINT32_MAX || e.flash_end_address < e.flash_start_address)
      return false;
    if (e.size > range_end - e.flash_start_address)
      return false;
    if (e.size != 0 && uint64_t{e.offset} + e.size > payload_length)
      return false;
  }
  return true;
}

volatile unsigned char sink;

// Cuts one entry and checks every piece. False when the map has no
// partition for the rest of the range, which ends the run.
bool cut_entry(const image_entry& e,
               const pelk_mtd_info* partitions,
               size_t partition_count,
               const unsigned char* payload,
               uint64_t payload_length,
               uint32_t fuzzed_erasesize,
               size_t* pieces_cut) {
  const uint32_t erasesizes[] = {fuzzed_erasesize, 1,          512,
                                 0x1000,           0x10000,    0x20000,
                                 0x80000000u,      0xffffffffu};
  const uint64_t range_end = uint64_t{e.flash_end_address} + 1;
  burn_cursor cursor;
  burn_cut_begin(&cursor, e, partitions);
  uint64_t next_flash = e.flash_start_address;  // contiguity in flash
  uint64_t next_data = e.offset;                // contiguity in payload
  uint64_t data_total = 0;
  size_t pieces = 0;
  burn_piece piece;
  burn_cut_result cut;
  while ((cut = burn_cut_next(&cursor, &piece)) == kCutPiece) {
    FUZZ_CHECK(++pieces <= partition_count);
    ++*pieces_cut;
    const pelk_mtd_info* part = piece.partition;
    FUZZ_CHECK(part != nullptr);
    const uint32_t part_size = part->end - part->start;
    FUZZ_CHECK(piece.start_off <= piece.end_off);
    FUZZ_CHECK(piece.end_off <= part_size);
    const uint64_t abs_start = uint64_t{part->start} + piece.start_off;
    const uint64_t abs_end = uint64_t{part->start} + piece.end_off;
    FUZZ_CHECK(abs_start == next_flash);
    FUZZ_CHECK(e.flash_start_address <= abs_start && abs_end <= range_end);
    next_flash = abs_end;

    const uint32_t piece_length = piece.end_off - piece.start_off;
    FUZZ_CHECK(piece.erase_only == (e.size == 0));
    FUZZ_CHECK(piece.len <= piece_length);
    if (piece.erase_only) {
      FUZZ_CHECK(piece.len == 0);
    } else {
      // A piece with no data keeps the offset where the data ran out.
      FUZZ_CHECK(piece.data_off == next_data || piece.len == 0);
      FUZZ_CHECK(uint64_t{piece.data_off} + piece.len <= payload_length);
      if (piece.len > 0) {
        sink = payload[piece.data_off];
        sink = payload[uint64_t{piece.data_off} + piece.len - 1];
      }
      next_data += piece.len;
      data_total += piece.len;
    }
    for (const uint32_t es : erasesizes) {
      if (es == 0)
        continue;
      piece_decision d;
      piece_decide(
          {piece.start_off, piece.end_off, piece.len, piece.erase_only}, es,
          &d);
      const bool aligned = piece.start_off % es == 0 && piece.end_off % es == 0;
      FUZZ_CHECK(d.status == (aligned ? kStatusOk : kStatusMisaligned));
      FUZZ_CHECK((d.problem[0] == '\0') == aligned);
      if (!aligned)
        continue;
      FUZZ_CHECK(d.erase.start == piece.start_off);
      FUZZ_CHECK(d.write.start == piece.start_off);
      FUZZ_CHECK(d.erase.length <= piece_length);
      if (piece.erase_only) {
        FUZZ_CHECK(d.erase.length == piece_length);
        FUZZ_CHECK(d.write.length == 0);
      } else {
        FUZZ_CHECK(d.erase.length >= piece.len);
        FUZZ_CHECK(d.write.length == piece.len);
      }
    }
  }
  if (cut == kCutNoPartition)
    return false;
  FUZZ_CHECK(cut == kCutDone);
  FUZZ_CHECK(next_flash == range_end);
  FUZZ_CHECK(data_total == e.size || e.size == 0);
  FUZZ_CHECK(burn_cut_next(&cursor, &piece) == kCutDone);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in{data, size, 0};
  const size_t partition_count = read_le(&in, 1) % (kMaxPartitions + 1);

  // The map the /proc/mtd parser builds: back to back from 0, ending at
  // the first partition that would reach past 32-bit flash addresses.
  uint32_t sizes[kMaxPartitions];
  for (size_t i = 0; i < partition_count; ++i)
    sizes[i] = read_le(&in, 4);
  std::vector<pelk_mtd_info> partitions(partition_count);
  std::vector<std::string> paths(partition_count);
  uint64_t address = 0;
  size_t used = 0;
  for (; used < partition_count && address + sizes[used] <= UINT32_MAX;
       ++used) {
    paths[used] = "/dev/mtd" + std::to_string(used);
    partitions[used] = {static_cast<uint32_t>(address),
                        static_cast<uint32_t>(address + sizes[used]),
                        paths[used].data(),
                        nullptr,
                        0,
                        false,
                        0,
                        ""};
    if (used > 0)
      partitions[used - 1].next = &partitions[used];
    address += sizes[used];
  }
  const pelk_mtd_info* head = used ? &partitions[0] : nullptr;
  const uint32_t erasesize = read_le(&in, 4);
  const size_t extension = read_le(&in, 2) * kExtensionUnit;

  const size_t blob_size = in.at < size ? size - in.at : 0;
  if (blob_size > 0x10000)
    return -1;  // not kept in the corpus
  const unsigned char* blob =
      place_blob(in.at < size ? data + in.at : data, blob_size, extension);
  const image_table_view table{blob, blob_size + extension};

  char problem[kTableProblemChars];
  const int checked = image_table_check(table, problem);
  FUZZ_CHECK(checked == 0 || checked == -1);
  FUZZ_CHECK((checked == 0) == table_is_well_formed(table));
  size_t pieces_cut = 0;
  if (checked == 0) {
    FUZZ_CHECK(problem[0] == '\0');
    const unsigned char* payload = blob + kPayloadOffset;
    const uint64_t payload_length = table.length - kPayloadOffset;
    const uint32_t table_size = image_table_size(table);
    for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
      if (!cut_entry(image_table_entry(table, p), head, used, payload,
                     payload_length, erasesize, &pieces_cut))
        break;
    }
  } else {
    FUZZ_CHECK(std::strncmp(problem, "Image table refused: ", 21) == 0);
  }
  // The driver stops at a refusal: not one piece of a refused table.
  FUZZ_CHECK(checked == 0 || pieces_cut == 0);
  return 0;
}
