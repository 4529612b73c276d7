/*
 * Reads files through stdio in blocks of up to 64 KiB, with a stream object that closes the file
 * on every return, and leaves writing to write_output_file.
 */
#include "file_bytes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output_file.h"

namespace {

// A stdio stream closed whatever way the function ends.
class stream {
 public:
  // A failed fopen leaves f_ null, so get() must be tested before the stream is read.
  stream(const char* path, const char* mode) : f_(std::fopen(path, mode)) {}
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;
  ~stream() {
    if (f_)
      std::fclose(f_);
  }
  FILE* get() const { return f_; }
  // Closes now and tells whether everything buffered reached the file.
  bool close() {
    FILE* f = f_;
    f_ = nullptr;
    return std::fclose(f) == 0;
  }

 private:
  FILE* f_;
};

// Uses errno, so call it before anything else can change that value.
std::string failure(const std::string& path) {
  return path + ": " + std::strerror(errno);
}

}  // namespace

int read_file_bytes(const std::string& path,
                    std::vector<unsigned char>* out,
                    std::string* error) {
  // A failed open thus leaves *out empty, while a read error leaves the bytes read so far.
  out->clear();
  stream in(path.c_str(), "rb");
  if (!in.get()) {
    *error = failure(path);
    return -1;
  }
  unsigned char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0)
    out->insert(out->end(), buffer, buffer + n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
  if (std::ferror(in.get())) {
    *error = failure(path);
    return -1;
  }
  return 0;
}

int write_file_bytes(const std::string& path,
                     const std::vector<unsigned char>& bytes,
                     std::string* error) {
  return write_output_file(path, bytes, {}, error);
}
