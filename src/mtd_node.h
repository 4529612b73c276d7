// Whether an opened descriptor is the MTD character device its path
// names. A /dev/mtdN that is a symlink to another partition's node, a
// regular file or another driver's node opens without complaint; only the
// descriptor's own device numbers tell.
#pragma once

// The major number of the MTD character devices (mtdchar): /dev/mtdN is
// minor 2N, its read-only node /dev/mtdNro minor 2N + 1.
constexpr unsigned kMtdCharMajor = 90;

// True when fd (fstat of the descriptor, not of the path) is a character
// device of major 90 and minor 2N, N read from dev_path "/dev/mtdN".
bool mtd_node_is(int fd, const char* dev_path);
