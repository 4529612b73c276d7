// A sealed run's reading of its own payload in memory that does not grow
// with the update. The seal's one digest pass keeps SHA-256's chaining
// value at every mark (kSealMarkBytes of digested bytes, src/table_seal.h)
// in a locked array. After that pass the payload's bytes reach the device
// calls only through one locked buffer: each mark they lie in is copied
// there and hashed again from the copy, from the value kept before it to
// the one kept after it (the last mark: to the seal's digest). Bytes of a
// mark that does not come out the same are not handed out: the program's
// data changed under the run. See docs/design.md, "A sealed run's memory".
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_policy.h"
#include "image_table.h"
#include "table_seal.h"

// The most payload bytes one device call takes at once (a run of blocks
// is erased and written in parts of at most this size); the buffer holds
// them and the two marks they may start and end in.
constexpr uint32_t kCopyHoldBytes = 1u << 20;

// Maps the array of marks for `table` and the buffer, locked in memory.
// 0, or -1 when they cannot be mapped or locked.
int payload_copy_begin(const image_table_view& table);

// The array table_seal_check fills, seal_marks(table.length) marks.
seal_mark* payload_copy_marks();

// The seal's digest is checked: from now on payload_copy_target hands
// out checked copies.
void payload_copy_arm(const unsigned char (&digest)[kSha256Bytes]);

// Points t->data, for its bytes [at, at + length), at a checked copy when
// the run is armed and they are the payload's (else leaves it as it is). False
// when a mark they lie in no longer hashes as checked, or they are more than
// kCopyHoldBytes.
bool payload_copy_target(piece_target* t, uint32_t at, uint32_t length);

// Gives back the mapped section's pages from the one byte `from` lies in
// up to the one byte `to` lies in (not included), but
// for the table area's locked page: they are read again from the
// program's file if touched, and leave the run's resident memory.
void payload_pages_drop(const unsigned char* section, size_t from, size_t to);

// The payload offset of the first byte of the mark found changed.
uint32_t payload_copy_changed_at();
