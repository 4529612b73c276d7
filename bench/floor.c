/* The least work the kernel must do for an update: for each piece, one
   MEMERASE of the blocks its data needs and one write of its data, from
   the payload linked into this program just as in the updater. Nothing
   is read, checked or printed on the way.

     floor DEV:ERASE_START:ERASE_LEN:DATA_OFF:LEN ...

   Numbers are decimal or 0x-hex; DATA_OFF is relative to the payload.
   Exit status 0, or 1 after a message on standard error. */
#include <fcntl.h>
#include <mtd/mtd-user.h>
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
  if (ioctl(fd, MEMERASE, &erase) != 0)
    status = fail("erase failed", arg);
  else if (len != 0 && pwrite(fd, image_table + kPayloadOffset + data_off, len,
                              (off_t)erase_start) != (ssize_t)len)
    status = fail("write failed", arg);
  close(fd);
  return status;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (burn_piece(argv[i]) != 0)
      return 1;
  return 0;
}
