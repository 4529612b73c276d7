// The A/B part of a manifest: the two slots, the environment's copies and
// the entries written into the slots (tools/manifest.h). Checked and
// expanded once the whole manifest is read: each slot line becomes an
// entry in slot a, then, after all of them and in the same order, one in
// slot b that shares its data (src/boot_slot.h).
#pragma once

#include <string>

#include "manifest.h"

// Checks the A/B lines of a parsed manifest and expands its slot entries
// into table entries. A manifest without them is left as it is. 0, or -1
// with "NAME:LINE: message" in *error.
int manifest_expand_slots(manifest* m, std::string* error);

// Whether the manifest is an A/B update.
inline bool manifest_has_slots(const manifest& m) {
  return m.slots[0].line != 0;
}
