// Host side of the SPI NOR board: reads the trace of qemu's SPI NOR chip
// model (the log lines of -trace m25p80_...) and counts the chip's own
// work. Reads a file or a FIFO, as qemu writes it.
//
//   chip_trace count TRACE [--replay BEFORE AFTER]
//     Counts until the end of TRACE.
//   chip_trace cut erase|program K PID|- TRACE [--replay BEFORE AFTER]
//     The power cut: right after the K-th erase (K-th programmed byte),
//     sends SIGKILL to PID (qemu; "-" for a stored trace), then reads the
//     rest of TRACE to its end. A FIFO's buffer is made one page, so that
//     qemu, which writes each event before it acts on the chip, can get
//     little ahead of the reader; what it did get ahead is read and
//     counted.
//
// --replay: the chip's operations of the trace are made on the chip file
// BEFORE (the chip as the run found it) as the chip model makes them (an
// erase sets its range to 0xff, a programmed byte is ANDed in), and the
// result is written to AFTER: for a cut, the operations up to and
// including the cut one and none after it. The file qemu leaves at a kill
// cannot be trusted: the chip model writes a programmed page to its file
// only at the next command and erases and pages through asynchronous
// I/O, so the last of them may be lost, and qemu may have run some
// operations past the cut before it died. Replaying needs every
// programmed byte in the trace (-trace m25p80_page_program).
//
// Prints one line:
//   erases N erased_bytes B programmed P read R zero_to_one Z chip_erases C
//   cut_at K|- first_zero_to_one 0xADDR|- program_commands M
// where cut_at is the erases (programmed bytes) counted when SIGKILL was
// sent, and program_commands the page program commands the chip decoded
// (-trace m25p80_complete_collecting: one line a command, so a run that
// does not trace every byte still tells whether it programmed at all).
// Exit status 0, 2 on a usage or input error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct chip_counts {
  uint64_t erases = 0;
  uint64_t erased_bytes = 0;
  uint64_t programmed = 0;
  uint64_t read = 0;
  uint64_t zero_to_one = 0;
  uint64_t chip_erases = 0;
  uint64_t program_commands = 0;
  bool violation_seen = false;
  uint64_t first_violation = 0;
};

bool starts_with(const std::string& line, const char* prefix) {
  return line.compare(0, std::strlen(prefix), prefix) == 0;
}

// The number after `key` in the line, in C notation; 0 when absent.
uint64_t number_after(const std::string& line, const char* key) {
  const size_t at = line.find(key);
  if (at == std::string::npos)
    return 0;
  return std::strtoull(line.c_str() + at + std::strlen(key), nullptr, 0);
}

// The chip's contents, when the trace is replayed; empty otherwise.
struct chip_image {
  std::vector<uint8_t> bytes;
  bool replaying = true;  // false once the cut is made
};

// The chip model's page program commands (PP, PP4, PP4_4, DPP, QPP,
// QPP_4): after their address, the chip takes the bytes to program.
bool is_program_command(uint64_t cmd) {
  return cmd == 0x02 || cmd == 0x12 || cmd == 0x3e || cmd == 0xa2 ||
         cmd == 0x32 || cmd == 0x34;
}

// One trace line. Lines of other events, and qemu's own messages, are
// left alone. An erase and a programmed byte change the image as the
// chip model changes its storage (m25p80_chip_erase comes with the
// m25p80_flash_erase of the whole chip).
void count_line(const std::string& line, chip_counts* c, chip_image* image) {
  const bool replay = image->replaying && !image->bytes.empty();
  const uint64_t size = image->bytes.size();
  if (starts_with(line, "m25p80_page_program ")) {
    ++c->programmed;
    const uint64_t addr = number_after(line, "cur_addr=");
    if (replay && addr < size)
      image->bytes[addr] &= static_cast<uint8_t>(number_after(line, "data="));
  } else if (starts_with(line, "m25p80_read_byte ")) {
    ++c->read;
  } else if (starts_with(line, "m25p80_flash_erase ")) {
    ++c->erases;
    const uint64_t len = number_after(line, "len = ");
    c->erased_bytes += len;
    const uint64_t offset = number_after(line, "offset = ");
    if (replay && offset < size)
      std::memset(
          image->bytes.data() + offset, 0xff,
          static_cast<size_t>(len < size - offset ? len : size - offset));
  } else if (starts_with(line, "m25p80_programming_zero_to_one ")) {
    if (!c->violation_seen)
      c->first_violation = number_after(line, "addr=");
    c->violation_seen = true;
    ++c->zero_to_one;
  } else if (starts_with(line, "m25p80_chip_erase ")) {
    ++c->chip_erases;
  } else if (starts_with(line, "m25p80_complete_collecting ")) {
    if (is_program_command(number_after(line, "cmd: ")))
      ++c->program_commands;
  }
}

struct cut_rule {
  bool on = false;
  bool on_erase = false;
  uint64_t k = 0;
  pid_t pid = 0;
  bool done = false;
  uint64_t at = 0;
};

void maybe_cut(const chip_counts& c, cut_rule* cut, chip_image* image) {
  if (!cut->on || cut->done)
    return;
  const uint64_t n = cut->on_erase ? c.erases : c.programmed;
  if (n < cut->k)
    return;
  if (cut->pid != 0)
    kill(cut->pid, SIGKILL);
  cut->done = true;
  cut->at = n;
  image->replaying = false;
}

int count_trace(const char* path,
                cut_rule* cut,
                chip_counts* c,
                chip_image* image) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "chip_trace: cannot open %s\n", path);
    return 2;
  }
  // A large pipe, and a nap of a millisecond after a short read, so that
  // qemu writes many lines to it for each time the reader wakes (it
  // writes one line at a time; waking the reader for each costs more than
  // the line). qemu runs on for that millisecond after a cut, which the
  // replay leaves out. Fails harmlessly on a plain file.
  fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  static char buffer[1 << 16];
  std::string line;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      std::fprintf(stderr, "chip_trace: cannot read %s\n", path);
      close(fd);
      return 2;
    }
    if (n == 0)
      break;
    if (static_cast<size_t>(n) < sizeof buffer / 2)
      usleep(1000);
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        if (line.size() < 4096)
          line.push_back(buffer[i]);
        continue;
      }
      count_line(line, c, image);
      line.clear();
      maybe_cut(*c, cut, image);
    }
  }
  if (!line.empty())
    count_line(line, c, image);
  close(fd);
  return 0;
}

// The chip file BEFORE, whole, into the image (at most 1 GiB).
int read_image(const char* path, chip_image* image) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0 ||
      st.st_size > (1 << 30)) {
    std::fprintf(stderr, "chip_trace: cannot read the chip file %s\n", path);
    if (fd >= 0)
      close(fd);
    return 2;
  }
  image->bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < image->bytes.size()) {
    const ssize_t n =
        read(fd, image->bytes.data() + done, image->bytes.size() - done);
    if (n <= 0) {
      std::fprintf(stderr, "chip_trace: %s ended early\n", path);
      close(fd);
      return 2;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return 0;
}

int write_image(const char* path, const chip_image& image) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "chip_trace: cannot create %s\n", path);
    return 2;
  }
  size_t done = 0;
  while (done < image.bytes.size()) {
    const ssize_t n =
        write(fd, image.bytes.data() + done, image.bytes.size() - done);
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 || done != image.bytes.size()) {
    std::fprintf(stderr, "chip_trace: cannot write %s\n", path);
    return 2;
  }
  return 0;
}

int parse_count(const char* text, uint64_t* out) {
  char* end = nullptr;
  *out = std::strtoull(text, &end, 0);
  return end != text && *end == '\0' ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  cut_rule cut;
  const char* trace = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (argc > 3 && std::strcmp(argv[argc - 3], "--replay") == 0) {
    before = argv[argc - 2];
    after = argv[argc - 1];
    argc -= 3;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "count" && argc == 3) {
    trace = argv[2];
  } else if (mode == "cut" && argc == 6) {
    const std::string kind = argv[2];
    uint64_t pid = 0;
    const bool stored = std::strcmp(argv[4], "-") == 0;
    if ((kind != "erase" && kind != "program") ||
        parse_count(argv[3], &cut.k) != 0 || cut.k == 0 ||
        (!stored &&
         (parse_count(argv[4], &pid) != 0 || pid < 2 || pid > 0x3fffffff))) {
      std::fprintf(stderr, "chip_trace: bad cut '%s %s %s'\n", argv[2], argv[3],
                   argv[4]);
      return 2;
    }
    cut.on = true;
    cut.on_erase = kind == "erase";
    cut.pid = static_cast<pid_t>(pid);
    trace = argv[5];
  } else {
    std::fprintf(stderr,
                 "usage: chip_trace count TRACE [--replay BEFORE AFTER]\n"
                 "       chip_trace cut erase|program K PID|- TRACE"
                 " [--replay BEFORE AFTER]\n");
    return 2;
  }
  chip_image image;
  if (before != nullptr && read_image(before, &image) != 0)
    return 2;
  chip_counts c;
  int status = count_trace(trace, &cut, &c, &image);
  if (status == 0 && after != nullptr)
    status = write_image(after, image);
  if (status != 0)
    return status;
  std::printf("erases %" PRIu64 " erased_bytes %" PRIu64 " programmed %" PRIu64
              " read %" PRIu64 " zero_to_one %" PRIu64 " chip_erases %" PRIu64,
              c.erases, c.erased_bytes, c.programmed, c.read, c.zero_to_one,
              c.chip_erases);
  if (cut.done)
    std::printf(" cut_at %" PRIu64, cut.at);
  else
    std::printf(" cut_at -");
  if (c.violation_seen)
    std::printf(" first_zero_to_one 0x%08" PRIx64, c.first_violation);
  else
    std::printf(" first_zero_to_one -");
  std::printf(" program_commands %" PRIu64 "\n", c.program_commands);
  return 0;
}
