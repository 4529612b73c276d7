/* The least work the kernel must do for an update: for each piece, one
   MEMERASE of the blocks its data needs and one write of its data, from
   the payload linked into this program just as in the updater. Nothing
   is read, checked or printed on the way.

     floor DEV:ERASE_START:ERASE_LEN:DATA_OFF:LEN ...
     floor -d BLOCK DEV:ERASE_START:ERASE_LEN:DATA_OFF:LEN ...

   With -d, the least a program that must find out what differs can do:
   per piece one read of the blocks the data needs, then for each run of
   blocks of BLOCK bytes that differ from what the update leaves there
   (the data, then 0xff to the end of its last block; compared a word at
   a time) one MEMERASE and one write of that run's data.

   Numbers are decimal or 0x-hex; DATA_OFF is relative to the payload.
   Exit status 0, or 1 after a message on standard error. */
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern const unsigned char image_table[];

enum { kPayloadOffset = 512 };

static int fail(const char* what, const char* piece) {
  write(2, "floor: ", 7);
  write(2, what, strlen(what));
  write(2, ": ", 2);
  write(2, piece, strlen(piece));
  write(2, "\n", 1);
  return 1;
}

static int parse_field(char** cursor, unsigned long* value) {
  char* end = NULL;
  *value = strtoul(*cursor, &end, 0);
  if (end == *cursor || (*end != ':' && *end != '\0'))
    return -1;
  *cursor = *end == ':' ? end + 1 : end;
  return 0;
}

/* Erases and writes the blocks [first, end) of a piece whose data is
   data[0..len) from erase_start. 0 or -1. */
static int burn_run(int fd,
                    unsigned long erase_start,
                    unsigned long first,
                    unsigned long end,
                    const unsigned char* data,
                    unsigned long len) {
  struct erase_info_user erase = {(unsigned)(erase_start + first),
                                  (unsigned)(end - first)};
  if (ioctl(fd, MEMERASE, &erase) != 0)
    return -1;
  if (first >= len)
    return 0;
  unsigned long n = (end < len ? end : len) - first;
  return pwrite(fd, data + first, n, (off_t)(erase_start + first)) == (ssize_t)n
             ? 0
             : -1;
}

/* Whether n bytes at a differ from those at b (b null: from 0xff),
   sixteen bytes at a time where both are aligned for words. */
static uint32_t word(const unsigned char* p) {
  uint32_t x;
  memcpy(&x, __builtin_assume_aligned(p, 4), 4);
  return x;
}
static int differs(const unsigned char* a,
                   const unsigned char* b,
                   unsigned long n) {
  unsigned long i = 0;
  if ((uintptr_t)a % 4 == 0 && !b) {
    for (; i + 16 <= n; i += 16)
      if ((word(a + i) & word(a + i + 4) & word(a + i + 8) &
           word(a + i + 12)) != 0xffffffffu)
        return 1;
  } else if ((uintptr_t)a % 4 == 0 && (uintptr_t)b % 4 == 0) {
    for (; i + 16 <= n; i += 16)
      if (((word(a + i) ^ word(b + i)) | (word(a + i + 4) ^ word(b + i + 4)) |
           (word(a + i + 8) ^ word(b + i + 8)) |
           (word(a + i + 12) ^ word(b + i + 12))) != 0)
        return 1;
  }
  for (; i < n; ++i)
    if (a[i] != (b ? b[i] : 0xff))
      return 1;
  return 0;
}

static int burn_differing(int fd,
                          unsigned long block,
                          unsigned long erase_start,
                          unsigned long erase_len,
                          const unsigned char* data,
                          unsigned long len) {
  unsigned char* now = malloc(erase_len ? erase_len : 1);
  if (!now)
    return -1;
  int status = 0;
  if (pread(fd, now, erase_len, (off_t)erase_start) != (ssize_t)erase_len)
    status = -1;
  unsigned long run = erase_len; /* first block of the current run */
  for (unsigned long at = 0; status == 0 && at < erase_len + block;
       at += block) {
    const unsigned long end = at + block < erase_len ? at + block : erase_len;
    const unsigned long mid = end < len ? end : len > at ? len : at;
    if (at < erase_len && (differs(now + at, data + at, mid - at) ||
                           differs(now + mid, NULL, end - mid))) {
      if (run == erase_len)
        run = at;
    } else if (run != erase_len) {
      status = burn_run(fd, erase_start, run, at < erase_len ? at : erase_len,
                        data, len);
      run = erase_len;
    }
  }
  free(now);
  return status;
}

static unsigned long differing_block = 0; /* -d BLOCK, 0 without -d */

static int burn_piece(const char* arg) {
  char spec[256];
  size_t n = strlen(arg);
  if (n >= sizeof spec)
    return fail("piece too long", arg);
  memcpy(spec, arg, n + 1);
  char* colon = strchr(spec, ':');
  if (!colon)
    return fail("bad piece", arg);
  *colon = '\0';
  char* cursor = colon + 1;
  unsigned long erase_start, erase_len, data_off, len;
  if (parse_field(&cursor, &erase_start) || parse_field(&cursor, &erase_len) ||
      parse_field(&cursor, &data_off) || parse_field(&cursor, &len) ||
      *cursor != '\0')
    return fail("bad piece", arg);

  int fd = open(spec, O_RDWR | O_SYNC);
  if (fd < 0)
    return fail("open failed", arg);
  int status = 0;
  struct erase_info_user erase = {(unsigned)erase_start, (unsigned)erase_len};
  if (differing_block != 0) {
    if (burn_differing(fd, differing_block, erase_start, erase_len,
                       image_table + kPayloadOffset + data_off, len) != 0)
      status = fail("read, erase or write failed", arg);
  } else if (ioctl(fd, MEMERASE, &erase) != 0)
    status = fail("erase failed", arg);
  else if (len != 0 && pwrite(fd, image_table + kPayloadOffset + data_off, len,
                              (off_t)erase_start) != (ssize_t)len)
    status = fail("write failed", arg);
  close(fd);
  return status;
}

int main(int argc, char** argv) {
  int i = 1;
  if (argc > 2 && strcmp(argv[1], "-d") == 0) {
    differing_block = strtoul(argv[2], NULL, 0);
    if (differing_block == 0)
      return fail("bad block size", argv[2]);
    i = 3;
  }
  for (; i < argc; ++i)
    if (burn_piece(argv[i]) != 0)
      return 1;
  return 0;
}
