#include "sim_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

bool write_whole_file(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

bool write_whole_file(const std::string& path, const std::string& text) {
  return write_whole_file(path, text.data(), text.size());
}

// Runs `program` in the simulation of `dir`, its standard output and
// error going to dir/stdout and dir/stderr. The wait status in *status;
// false with *error set if it could not be started or waited for.
bool spawn_and_wait(const std::string& program,
                    const std::string& dir,
                    bool stderr_terminal,
                    int* status,
                    std::string* error) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 &&
        std::strncmp(*e, "MTDSIM_DIR=", 11) != 0)
      env_strings.push_back(*e);
  }
  env_strings.push_back(std::string("LD_PRELOAD=") + MTDSIM_PRELOAD);
  env_strings.push_back("MTDSIM_DIR=" + dir);
  std::vector<char*> envp;
  for (std::string& s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string out = dir + "/stdout";
  std::string err = dir + "/stderr";
  int terminal = -1;  // the pseudo-terminal's master side
  if (stderr_terminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 ||
        !ptsname(terminal)) {
      *error = "cannot open a pseudo-terminal";
      if (terminal >= 0)
        close(terminal);
      return false;
    }
    err = ptsname(terminal);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(
      &actions, 2, err.c_str(),
      stderr_terminal ? O_WRONLY | O_NOCTTY : O_WRONLY | O_CREAT | O_TRUNC,
      0644);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    *error = "cannot start " + program + ": " + std::strerror(spawned);
    if (terminal >= 0)
      close(terminal);
    return false;
  }
  if (terminal >= 0) {
    // Read what the terminal gets while the program runs, so that it never
    // blocks on a full terminal; the read ends (EIO) once it has exited.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(terminal, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    close(terminal);
    write_whole_file(dir + "/stderr", text);
  }
  if (waitpid(pid, status, 0) != pid) {
    *error = "cannot wait for " + program;
    return false;
  }
  return true;
}

}  // namespace

bool sim_read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

std::string sim_make_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "fwupdate-sim-XXXXXX").string();
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

void sim_remove_dir(const std::string& dir) {
  std::error_code ignored;
  if (!dir.empty())
    std::filesystem::remove_all(dir, ignored);
}

std::string sim_proc_mtd_text(const std::vector<sim_layout_partition>& layout) {
  std::string text = "dev:    size   erasesize  name\n";
  for (size_t n = 0; n < layout.size(); ++n) {
    char line[96];
    std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"part%zu\"\n", n,
                  layout[n].size, layout[n].erasesize, n);
    text += line;
  }
  return text;
}

std::string sim_layout_text(const std::vector<sim_layout_partition>& layout) {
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

uint64_t sim_flash_length(const std::vector<sim_layout_partition>& layout) {
  uint64_t length = 0;
  for (const sim_layout_partition& p : layout)
    length += p.size;
  return length;
}

std::vector<sim_op_line> sim_parse_ops(const std::string& log) {
  std::vector<sim_op_line> ops;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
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

bool sim_run_updater(const sim_setup& setup,
                     const std::vector<unsigned char>& flash,
                     const std::string& faults,
                     sim_run* run,
                     std::string* error) {
  const std::string& dir = setup.dir;
  std::error_code ignored;
  for (const char* name : {"log", "stdout", "stderr"})
    std::filesystem::remove(dir + "/" + name, ignored);
  bool written = true;
  if (setup.listing == kSimListingMissing)
    std::filesystem::remove(dir + "/proc_mtd", ignored);
  else
    written = write_whole_file(dir + "/proc_mtd",
                               setup.listing == kSimListingGiven
                                   ? setup.proc_mtd
                                   : sim_proc_mtd_text(setup.layout));
  if (!written ||
      !write_whole_file(dir + "/layout", sim_layout_text(setup.layout)) ||
      !write_whole_file(dir + "/faults", faults) ||
      !write_whole_file(dir + "/flash.bin", flash.data(), flash.size())) {
    *error = "cannot write the simulation's files in " + dir;
    return false;
  }

  *run = sim_run{};
  if (!spawn_and_wait(setup.updater, dir, setup.stderr_terminal,
                      &run->wait_status, error))
    return false;
  if (WIFEXITED(run->wait_status))
    run->exit_status = WEXITSTATUS(run->wait_status);
  std::string flash_text;
  if (!sim_read_file(dir + "/stdout", &run->out) ||
      !sim_read_file(dir + "/stderr", &run->err) ||
      !sim_read_file(dir + "/flash.bin", &flash_text)) {
    *error = "cannot read back the run's output or flash in " + dir;
    return false;
  }
  if (!sim_read_file(dir + "/log", &run->log))
    run->log.clear();
  run->ops = sim_parse_ops(run->log);
  run->flash.assign(flash_text.begin(), flash_text.end());
  return true;
}
