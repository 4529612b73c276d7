#include "payload_copy.h"

#include "mark_sum.h"

#include <sys/auxv.h>
#include <sys/mman.h>

#include <cstring>

namespace {

// Digested bytes before the payload's first byte: table bytes 0..479.
constexpr uint32_t kHeadDigested = kSealDigestOffset;
constexpr uint32_t kPayloadAt = kPayloadOffset;
constexpr uint32_t kSkipped = kPayloadOffset - kSealDigestOffset;

// The key's words: one for each word of a mark and two more, for the
// second sum, which takes its key two words on.
constexpr uint32_t kKeyWords = kSealMarkBytes / 4 + 2;
// The key is drawn whole blocks of SHA-256 at a time.
constexpr uint32_t kKeyBytes =
    (kKeyWords * 4 + kSha256Bytes - 1) / kSha256Bytes * kSha256Bytes;

// The farthest before the bytes read that a page fault maps the
// program's file: a page cache folio may be as large as a page table's
// 2 MiB.
constexpr size_t kFaultReach = 2u << 20;

struct payload_copy {
  const unsigned char* section;  // the table's first byte, as mapped
  uint32_t length;               // section bytes
  seal_mark* marks;
  uint32_t* key;          // kKeyBytes, locked, drawn at run time
  unsigned char* buffer;  // locked, from a section offset held_from on
  uint32_t held_from;     // section bytes [held_from, held_to) are held,
  uint32_t held_to;       // whole marks that summed as checked
  uint32_t changed_at;
  bool armed;
};

payload_copy copy;

constexpr uint32_t kBufferBytes = kCopyHoldBytes + 2 * kSealMarkBytes + 64;

// The section offset of mark k's first byte.
constexpr uint32_t mark_start(uint32_t k) {
  return k == 0 ? 0 : k * kSealMarkBytes + kSkipped;
}

// The mark that section offset x lies in.
constexpr uint32_t mark_of(uint32_t x) {
  return x < kPayloadAt ? 0 : (x - kSkipped) / kSealMarkBytes;
}

// Adds the sums of p[0, n), digested bytes [at, at + n) of their mark
// (`at` a multiple of 8).
void mark_add(seal_mark& sums,
              const unsigned char* p,
              uint32_t at,
              uint32_t n) {
  mark_sum_add(sums, copy.key + at / 4, p, n);
}

// Gives back the mapped pages of the section from as far before `from`
// as reading it may have mapped up to the one byte `to` lies in, but for
// the table area's locked page: they are read again from the program's
// file if touched, and leave the run's resident memory. Pages mapped
// past `to` go once the bytes after them have been read.
void pages_drop(size_t from, size_t to) {
  constexpr size_t kPage = 4096;
  from =
      from < kFaultReach + kPage ? kPage : (from - kFaultReach) & ~(kPage - 1);
  to &= ~(kPage - 1);
  if (from < to)
    madvise(const_cast<unsigned char*>(copy.section) + from, to - from,
            MADV_DONTNEED);
}

// Copies mark k into the buffer at held_to and sums it from the copy.
bool take_mark(uint32_t k) {
  const uint32_t from = mark_start(k);
  uint32_t to = mark_start(k + 1);
  to = to < copy.length ? to : copy.length;
  unsigned char* into = copy.buffer + (from - copy.held_from);
  std::memcpy(into, copy.section + from, to - from);
  pages_drop(from, to);
  seal_mark sums = {0, 0};
  if (k == 0)
    mark_add(sums, into, 0, kHeadDigested);
  const uint32_t skip = k == 0 ? kPayloadAt : 0;
  mark_add(sums, into + skip, k == 0 ? kHeadDigested : 0, to - from - skip);
  return std::memcmp(sums, copy.marks[k], sizeof sums) == 0;
}

}  // namespace

int payload_copy_begin(const image_table_view& table) {
  copy.section = table.base;
  copy.length = static_cast<uint32_t>(table.length);
  const size_t marks = seal_marks(table.length) * sizeof(seal_mark);
  const size_t bytes = marks + kKeyBytes + kBufferBytes;
  void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED || mlock(at, bytes) != 0)
    return -1;
  copy.marks = static_cast<seal_mark*>(at);
  copy.key =
      reinterpret_cast<uint32_t*>(static_cast<unsigned char*>(at) + marks);
  copy.buffer = static_cast<unsigned char*>(at) + marks + kKeyBytes;
  // The key: the kernel's 16 random bytes for this process, stretched by
  // SHA-256 over them and a block count. It stays in locked memory.
  unsigned char seed[20];
  std::memcpy(seed, reinterpret_cast<const void*>(getauxval(AT_RANDOM)), 16);
  for (uint32_t b = 0; b < kKeyBytes / kSha256Bytes; ++b) {
    std::memcpy(seed + 16, &b, sizeof b);
    sha256_state s;
    sha256_begin(&s);
    sha256_add(&s, seed, sizeof seed);
    unsigned char block[kSha256Bytes];
    sha256_end(&s, block);
    std::memcpy(reinterpret_cast<unsigned char*>(copy.key) + b * kSha256Bytes,
                block, sizeof block);
  }
  return 0;
}

seal_mark* payload_copy_marks() {
  return copy.marks;
}

const unsigned char* payload_copy_pass(const unsigned char* data,
                                       uint32_t n,
                                       uint64_t digested) {
  const auto from = static_cast<size_t>(data - copy.section);
  std::memcpy(copy.buffer, data, n);
  pages_drop(from, from + n);
  mark_add(copy.marks[digested / kSealMarkBytes], copy.buffer,
           digested % kSealMarkBytes, n);
  return copy.buffer;
}

void payload_copy_arm() {
  copy.held_from = copy.held_to = 0;
  copy.armed = true;
}

bool payload_copy_target(piece_target* t, uint32_t at, uint32_t length) {
  // Bytes that are not the payload's (an environment copy made in memory)
  // are the program's own.
  const uintptr_t data = reinterpret_cast<uintptr_t>(t->data);
  const uintptr_t section = reinterpret_cast<uintptr_t>(copy.section);
  if (!copy.armed || at >= t->len || data < section ||
      data - section >= copy.length)
    return true;
  const uint32_t n = t->len - at < length ? t->len - at : length;
  if (n > kCopyHoldBytes)
    return false;
  const auto from = static_cast<uint32_t>(t->data + at - copy.section);
  const uint32_t to = from + n;
  if (from < copy.held_from || to > copy.held_to) {
    const uint32_t start = mark_start(mark_of(from));
    // A mark already held is kept: the walk reads on where it left off.
    if (copy.held_from <= start && start < copy.held_to) {
      // Moved to the front in pieces no longer than the distance, which
      // do not overlap.
      const uint32_t shift = start - copy.held_from;
      for (uint32_t done = 0; shift != 0 && done < copy.held_to - start;
           done += shift) {
        const uint32_t left = copy.held_to - start - done;
        std::memcpy(copy.buffer + done, copy.buffer + shift + done,
                    left < shift ? left : shift);
      }
    } else {
      copy.held_to = start;
    }
    copy.held_from = start;
    while (copy.held_to < to) {
      const uint32_t k = mark_of(copy.held_to);
      if (!take_mark(k)) {
        copy.changed_at =
            copy.held_to < kPayloadAt ? 0 : copy.held_to - kPayloadAt;
        copy.held_from = copy.held_to = 0;
        return false;
      }
      const uint32_t end = mark_start(k + 1);
      copy.held_to = end < copy.length ? end : copy.length;
    }
  }
  // The copy lies at the same word alignment as the mapped bytes.
  t->data = reinterpret_cast<const unsigned char*>(
      reinterpret_cast<uintptr_t>(copy.buffer) + (from - copy.held_from) - at);
  return true;
}

uint32_t payload_copy_changed_at() {
  return copy.changed_at;
}
