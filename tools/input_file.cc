/*
 * Reads a whole input through one open descriptor, so the type and size come from fstat on the
 * very file that is then read. A regular file over the limit is refused before any read. The loop
 * checks the limit again, because a pipe has no size to judge and a file can grow after fstat.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A descriptor closed whatever way the function ends.
class input_fd {
 public:
  explicit input_fd(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
  // A copy would close the same descriptor twice, and the number may belong to another open file
  // by then.
  input_fd(const input_fd&) = delete;
  input_fd& operator=(const input_fd&) = delete;
  ~input_fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string hex_bytes(const char* prefix, uint64_t n) {
  char text[64];
  std::snprintf(text, sizeof text, "%s0x%08llx bytes", prefix,
                static_cast<unsigned long long>(n));
  return text;
}

}  // namespace

int read_input_file(const std::string& path,
                    uint64_t limit,
                    std::vector<unsigned char>* out,
                    std::string* error) {
  out->clear();
  input_fd in(path.c_str());
  struct stat st {};
  if (in.get() < 0 || fstat(in.get(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = path + ": is a folder, not a file";
    return -1;
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    *error = path + ": is a device, not a file";
    return -1;
  }
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > limit) {
      *error = hex_bytes("", size);
      return kInputTooLarge;
    }
    out->reserve(static_cast<size_t>(size));
  }
  unsigned char buffer[65536];
  for (;;) {
    const ssize_t n = read(in.get(), buffer, sizeof buffer);
    // A signal cut the read short before any byte came; nothing is lost by asking again.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *error = path + ": " + std::strerror(errno);
      return -1;
    }
    if (n == 0)
      return 0;
    // Tested before the insert, so *out never holds more than limit bytes, even for a moment.
    if (out->size() + static_cast<size_t>(n) > limit) {
      out->clear();
      *error = hex_bytes("more than ", limit);
      return kInputTooLarge;
    }
    out->insert(out->end(), buffer, buffer + n);
  }
}
