#include "sim_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "file_text.h"

extern char** environ;

namespace {

// Reads from fd until `lines` newlines have come (or the end), then
// hangs up on pid and closes fd: a reader that leaves.
void read_lines_then_leave(int fd, int lines, pid_t pid, std::string* text) {
  int seen = 0;
  char c;
  while (seen < lines && read(fd, &c, 1) == 1) {
    text->push_back(c);
    if (c == '\n')
      ++seen;
  }
  kill(pid, SIGHUP);
  close(fd);
}

// Runs `program` in the simulation of `setup.dir`, its standard output
// going where setup.stdout_mode says and its error to dir/stderr (or to a
// pseudo-terminal with setup.stderr_terminal). The wait status in
// *status, what a pipe's reader got in *piped; false with *error set if
// it could not be started or waited for.
bool spawn_and_wait(const sim_setup& setup,
                    int* status,
                    std::string* piped,
                    std::string* error) {
  const std::string& program = setup.updater;
  const std::string& dir = setup.dir;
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

  int pipe_fds[2] = {-1, -1};
  if (setup.stdout_mode != kSimStdoutFile && pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  if (setup.stdout_mode == kSimStdoutClosedPipe) {
    close(pipe_fds[0]);
    pipe_fds[0] = -1;
  }
  const std::string out = dir + "/stdout";
  std::string err = dir + "/stderr";
  int terminal = -1;  // the pseudo-terminal's master side
  if (setup.stderr_terminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 ||
        !ptsname(terminal)) {
      *error = "cannot open a pseudo-terminal";
      if (terminal >= 0)
        close(terminal);
      for (const int fd : pipe_fds)
        if (fd >= 0)
          close(fd);
      return false;
    }
    err = ptsname(terminal);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.stdout_mode == kSimStdoutFile)
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  else
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   setup.stderr_terminal
                                       ? O_WRONLY | O_NOCTTY
                                       : O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_fds[1] >= 0)
    close(pipe_fds[1]);
  if (spawned != 0) {
    if (pipe_fds[0] >= 0)
      close(pipe_fds[0]);
    *error = "cannot start " + program + ": " + std::strerror(spawned);
    if (terminal >= 0)
      close(terminal);
    return false;
  }
  if (pipe_fds[0] >= 0)
    read_lines_then_leave(pipe_fds[0], setup.stdout_lines, pid, piped);
  if (terminal >= 0) {
    // Read what the terminal gets while the program runs, so that it never
    // blocks on a full terminal; the read ends (EIO) once it has exited.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(terminal, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    close(terminal);
    write_file_text(dir + "/stderr", text);
  }
  if (waitpid(pid, status, 0) != pid) {
    *error = "cannot wait for " + program;
    return false;
  }
  return true;
}

}  // namespace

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

std::vector<std::string> sim_flash_changes(const sim_run& run) {
  std::vector<std::string> lines;
  for (const sim_op_line& op : run.ops)
    if (op.kind == "erase" || op.kind == "seek" || op.kind == "write")
      lines.push_back(op.text);
  return lines;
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
    written = write_file_text(dir + "/proc_mtd",
                              setup.listing == kSimListingGiven
                                  ? setup.proc_mtd
                                  : sim_proc_mtd_text(setup.layout));
  if (!written ||
      !write_file_text(dir + "/layout", sim_layout_text(setup.layout)) ||
      !write_file_text(dir + "/faults", faults) ||
      !write_file_text(dir + "/flash.bin", flash.data(), flash.size())) {
    *error = "cannot write the simulation's files in " + dir;
    return false;
  }

  *run = sim_run{};
  if (!spawn_and_wait(setup, &run->wait_status, &run->out, error))
    return false;
  if (WIFEXITED(run->wait_status))
    run->exit_status = WEXITSTATUS(run->wait_status);
  std::string flash_text;
  if ((setup.stdout_mode == kSimStdoutFile &&
       !read_file_text(dir + "/stdout", &run->out)) ||
      !read_file_text(dir + "/stderr", &run->err) ||
      !read_file_text(dir + "/flash.bin", &flash_text)) {
    *error = "cannot read back the run's output or flash in " + dir;
    return false;
  }
  if (!read_file_text(dir + "/log", &run->log))
    run->log.clear();
  run->ops = sim_parse_ops(run->log);
  run->flash.assign(flash_text.begin(), flash_text.end());
  return true;
}
