#include "payload_copy.h"

#include <sys/mman.h>

#include <cstring>

namespace {

// Digested bytes before the payload's first byte: table bytes 0..479.
constexpr uint32_t kHeadDigested = kSealDigestOffset;
constexpr uint32_t kPayloadAt = kPayloadOffset;
constexpr uint32_t kSkipped = kPayloadOffset - kSealDigestOffset;

struct payload_copy {
  const unsigned char* section;  // the table's first byte, as mapped
  uint32_t length;               // section bytes
  seal_mark* marks;
  unsigned char digest[kSha256Bytes];
  unsigned char* buffer;  // locked, from a section offset held_from on
  uint32_t held_from;     // section bytes [held_from, held_to) are held,
  uint32_t held_to;       // whole marks that hashed as checked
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

// Copies mark k into the buffer at held_to and hashes it from the copy.
bool take_mark(uint32_t k) {
  const uint32_t from = mark_start(k);
  uint32_t to = mark_start(k + 1);
  to = to < copy.length ? to : copy.length;
  unsigned char* into = copy.buffer + (from - copy.held_from);
  std::memcpy(into, copy.section + from, to - from);
  payload_pages_drop(copy.section, from, to);
  sha256_state s;
  sha256_begin(&s);
  if (k == 0) {
    sha256_add(&s, into, kHeadDigested);
  } else {
    std::memcpy(s.h, copy.marks[k - 1], sizeof s.h);
    s.length = uint64_t{k} * kSealMarkBytes;
  }
  const uint32_t skip = k == 0 ? kPayloadAt : 0;
  sha256_add(&s, into + skip, to - from - skip);
  if (to < copy.length)
    return std::memcmp(s.h, copy.marks[k], sizeof s.h) == 0;
  unsigned char digest[kSha256Bytes];
  sha256_end(&s, digest);
  return std::memcmp(digest, copy.digest, sizeof digest) == 0;
}

}  // namespace

int payload_copy_begin(const image_table_view& table) {
  copy.section = table.base;
  copy.length = static_cast<uint32_t>(table.length);
  const size_t marks = seal_marks(table.length) * sizeof(seal_mark);
  void* at = mmap(nullptr, marks + kBufferBytes, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED || mlock(at, marks + kBufferBytes) != 0)
    return -1;
  copy.marks = static_cast<seal_mark*>(at);
  copy.buffer = static_cast<unsigned char*>(at) + marks;
  return 0;
}

seal_mark* payload_copy_marks() {
  return copy.marks;
}

void payload_copy_arm(const unsigned char (&digest)[kSha256Bytes]) {
  std::memcpy(copy.digest, digest, sizeof digest);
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

void payload_pages_drop(const unsigned char* section, size_t from, size_t to) {
  constexpr size_t kPage = 4096;
  // The page that [from, to) starts in holds bytes before it that were
  // read already; the one it ends in, bytes still to be read.
  from = from < kPage ? kPage : from & ~(kPage - 1);
  to &= ~(kPage - 1);
  if (from < to)
    madvise(const_cast<unsigned char*>(section) + from, to - from,
            MADV_DONTNEED);
}

uint32_t payload_copy_changed_at() {
  return copy.changed_at;
}
