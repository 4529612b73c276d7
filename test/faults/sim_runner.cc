/*
 * Stages one run of a program on simulated flash and collects what it leaves behind.
 * sim_run_updater writes the layout, a matching /proc/mtd text, the fault script and the flash
 * image into the scratch folder, starts the program through run_child, then reads its output, log
 * and flash back into sim_run. The folder must exist before the run and stay until the results are
 * read. A false return means that files could not be written or read back; how the program itself
 * ended shows only in exit_status.
 */
#include "sim_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

bool write_whole_file(const std::string& path, const void* data,
                      size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

bool write_whole_file(const std::string& path, const std::string& text) {
  return write_whole_file(path, text.data(), text.size());
}

// Packs the partitions back to back: sizes 0x20000 and 0x60000 give offsets 0x0 and 0x20000, so
// the flash image needs at least 0x80000 bytes or sim_load refuses it.
std::string layout_text(const std::vector<sim_layout_partition>& layout) {
  std::string text;
  uint64_t offset = 0;
  for (size_t n = 0; n < layout.size(); ++n) {
    char line[96];
    std::snprintf(line, sizeof line, "/dev/mtd%zu 0x%llx 0x%x 0x%x\n", n,
                  static_cast<unsigned long long>(offset), layout[n].size,
                  layout[n].erasesize);
    text += line;
    offset += layout[n].size;
  }
  return text;
}

std::string proc_mtd_text(const std::vector<sim_layout_partition>& layout) {
  std::string text = "dev:    size   erasesize  name\n";
  for (size_t n = 0; n < layout.size(); ++n) {
    char line[96];
    std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"part%zu\"\n", n,
                  layout[n].size, layout[n].erasesize, n);
    text += line;
  }
  return text;
}

// The operation lines of the log; CUT, MISMATCH and VIOLATION lines stay
// in the whole text only.
std::vector<sim_op_line> parse_ops(const std::string& log) {
  std::vector<sim_op_line> ops;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // "erase /dev/mtd0 start=... -> -1 EIO" gives kind "erase", path "/dev/mtd0" and result "-1
    // EIO". A successful getinfo keeps its size fields in the result.
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos)
      continue;
    std::istringstream words(line);
    sim_op_line op;
    words >> op.kind >> op.path;
    op.result = line.substr(arrow + 4);
    op.text = line;
    ops.push_back(op);
  }
  return ops;
}

// Runs `argv0` with its standard output going to `out_path`. The exit
// status, or -1.
int run_child(const std::string& program, const std::string& out_path,
              const std::vector<std::string>& extra_env) {
  // The two names set by the caller are dropped from the inherited environment, so neither can
  // appear twice with an outer value.
  std::vector<std::string> env_strings = extra_env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("MTDSIM_DIR=", 0) != 0)
      env_strings.push_back(entry);
  }
  std::vector<char*> envp;
  // These pointers reach into env_strings, which must not grow or change from here to the execve.
  for (std::string& s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    execve(program.c_str(), argv, envp.data());
    // _exit skips the parent's exit handlers and unflushed stdio buffers, which the child holds as
    // copies. The caller sees status 127.
    _exit(127);
  }
  close(out_fd);
  if (pid < 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

}  // namespace

bool read_whole_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

std::string sim_make_dir() {
  // mkdtemp replaces the X's in place, so on success the pattern itself is the folder's name.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "fwupdate-faults-XXXXXX").string();
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

void sim_remove_dir(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

bool sim_run_updater(const sim_setup& setup, const std::vector<unsigned char>& flash,
                     const std::string& faults, sim_run* run, std::string* error) {
  const std::string& dir = setup.dir;
  // sim_load opens the log for appending, so an earlier run's lines would otherwise be counted
  // with this run's.
  std::filesystem::remove(dir + "/log");
  if (!write_whole_file(dir + "/layout", layout_text(setup.layout)) ||
      !write_whole_file(dir + "/proc_mtd", proc_mtd_text(setup.layout)) ||
      !write_whole_file(dir + "/faults", faults) ||
      !write_whole_file(dir + "/flash.bin", flash.data(), flash.size())) {
    *error = "cannot write the simulation's files in " + dir;
    return false;
  }
  run->exit_status = run_child(setup.updater, dir + "/stdout",
                               {"LD_PRELOAD=" + setup.preload, "MTDSIM_DIR=" + dir});
  std::string flash_text;
  if (!read_whole_file(dir + "/stdout", &run->out) ||
      !read_whole_file(dir + "/flash.bin", &flash_text)) {
    *error = "cannot read back the run's output or flash in " + dir;
    return false;
  }
  // The log alone may be absent: sim_load creates it last, so a run that stopped sooner has none.
  if (!read_whole_file(dir + "/log", &run->log))
    run->log.clear();
  run->ops = parse_ops(run->log);
  run->flash.assign(flash_text.begin(), flash_text.end());
  return true;
}
