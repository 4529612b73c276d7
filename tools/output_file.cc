/*
 * Replaces a file in one step: the full contents go to a temporary file beside the target, which
 * is then renamed over it. find_target first settles which file is meant, and its stat result
 * serves twice, for the comparison with the inputs and for the permissions. These checks come
 * before mkstemp, so a refusal leaves nothing to clean up, while each failure after it unlinks the
 * temporary file.
 */
#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string failure(const std::string& path) {
  return path + ": " + std::strerror(errno);
}

// Where the bytes go: path itself, or the file a symbolic link at path
// resolves to. *exists and *st tell about that file. 0 or -1 with *error.
int find_target(const std::string& path,
                std::string* target,
                bool* exists,
                struct stat* st,
                std::string* error) {
  *target = path;
  *exists = false;
  if (lstat(path.c_str(), st) != 0) {
    // A free name is a success with *exists false. A missing folder also ends up here and is
    // reported when mkstemp fails.
    if (errno == ENOENT)
      return 0;
    *error = failure(path);
    return -1;
  }
  if (S_ISLNK(st->st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) {
      *error = path +
               ": a symbolic link whose target cannot be resolved "
               "(" +
               std::strerror(errno) + "); write to the target's path";
      return -1;
    }
    *target = resolved;
    std::free(resolved);
    if (stat(target->c_str(), st) != 0) {
      *error = failure(*target);
      return -1;
    }
  }
  if (!S_ISREG(st->st_mode)) {
    *error = path +
             ": not a regular file (a device, FIFO, socket or folder); "
             "refusing to write into it or replace it";
    return -1;
  }
  *exists = true;
  return 0;
}

// write may take fewer bytes than asked, so the loop goes on from done. An interrupted call is
// repeated; a return of 0 counts as a failure, as retrying it could loop forever.
int write_all(int fd, const std::vector<unsigned char>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int write_output_file(const std::string& path,
                      const std::vector<unsigned char>& bytes,
                      const std::vector<std::string>& inputs,
                      std::string* error) {
  std::string target;
  bool exists = false;
  struct stat st {};
  if (find_target(path, &target, &exists, &st, error) != 0)
    return -1;
  for (const std::string& input : inputs) {
    struct stat in {};
    if (exists && stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev &&
        in.st_ino == st.st_ino) {
      *error = path + ": is the input " + input + "; refusing to overwrite it";
      return -1;
    }
  }

  const size_t slash = target.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? target : target.substr(slash + 1);
  // rename cannot cross file systems, hence the same folder. For out/fw.bin the template is
  // out/.fw.bin.XXXXXX, and mkstemp puts the real name into this string.
  std::string temporary =
      (slash == std::string::npos ? "./" : folder) + "." + name + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    *error = failure(temporary);
    return -1;
  }
  mode_t mode = st.st_mode & 0777;
  if (!exists) {
    // umask() tells the old mask only while setting a new one, so it is put back at once. A mask
    // of 022 gives mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  const bool written =
      fchmod(fd, mode) == 0 && write_all(fd, bytes) == 0 && fsync(fd) == 0;
  // close may change errno, so the reason for an earlier failure is kept here.
  const int saved = errno;
  if (close(fd) != 0 || !written) {
    if (written)
      *error = failure(temporary);
    else
      *error = temporary + ": " + std::strerror(saved);
    unlink(temporary.c_str());
    return -1;
  }
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    *error = failure(target);
    unlink(temporary.c_str());
    return -1;
  }
  return 0;
}
