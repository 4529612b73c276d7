// A sealed run's reading of its own payload in memory that does not grow
// with the update. The seal's one digest pass reads the section through a
// locked buffer and keeps, for every mark (kSealMarkBytes of digested
// bytes, src/table_seal.h), two keyed universal sums of the bytes it
// digested (NH, with a key drawn at run time) in a locked array. After
// that pass the payload's bytes reach the device calls only through the
// buffer: each mark they lie in is copied there and summed again from the
// copy with the same key. Bytes of a mark whose sums do not come out the
// same are not handed out: the program's data changed under the run. See
// docs/design.md, "A sealed run's memory".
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

// Maps the array of marks for `table`, the key and the buffer, locked in
// memory, and draws the key. 0, or -1 when they cannot be mapped or
// locked.
int payload_copy_begin(const image_table_view& table);

// The array table_seal_check fills, seal_marks(table.length) marks.
seal_mark* payload_copy_marks();

// The digest pass's reading of section bytes data[0, n), which follow
// `digested` digested bytes (and lie in one mark): copies them into the
// buffer, adds them to their mark's sums, gives back the pages the
// reading mapped, and returns the copy, for the digest.
const unsigned char* payload_copy_pass(const unsigned char* data,
                                       uint32_t n,
                                       uint64_t digested);

// The seal's digest is checked: from now on payload_copy_target hands
// out checked copies.
void payload_copy_arm();

// Points t->data, for its bytes [at, at + length), at a checked copy when
// the run is armed and they are the payload's (else leaves it as it is). False
// when a mark they lie in no longer hashes as checked, or they are more than
// kCopyHoldBytes.
bool payload_copy_target(piece_target* t, uint32_t at, uint32_t length);

// The payload offset of the first byte of the mark found changed.
uint32_t payload_copy_changed_at();
