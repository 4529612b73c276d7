/*
 * Runs a program as a child process against a simulated flash kept as files in setup.dir. One run
 * passes through four steps: the folder's files are written, the child is spawned with the
 * interposer preloaded, its output is drained and its end awaited, and the files it left are read
 * back into a sim_run. The folder is the state that runner, child and a second concurrent run
 * share, so it is written before the first spawn and collected only after the children have ended.
 * Text helpers at the end build the listing and layout files and split the log into operations.
 */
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
  // One byte is read at a time so that nothing past the last wanted newline is taken. With lines
  // at 0 nothing is read and the hang-up comes at once.
  int seen = 0;
  char c;
  while (seen < lines && read(fd, &c, 1) == 1) {
    text->push_back(c);
    if (c == '\n')
      ++seen;
  }
  // The signal goes out while the pipe still has its reader. The child has not been waited for
  // yet, so pid cannot have passed to another process.
  kill(pid, SIGHUP);
  close(fd);
}

// The files a run's standard output and error go to in setup.dir.
std::string out_path(const sim_setup& setup) {
  return setup.dir + "/stdout" + setup.output_tag;
}
// With a pseudo-terminal the child does not write this file; finish_updater fills it, so
// collect_run reads the same path either way.
std::string err_path(const sim_setup& setup) {
  return setup.dir + "/stderr" + setup.output_tag;
}

// A started updater and the ends of its output that the runner reads.
struct started_updater {
  pid_t pid = -1;
  int pipe_read = -1;  // with a pipe on standard output
  int terminal = -1;   // the pseudo-terminal's master side
};

// Starts `program` in the simulation of `setup.dir`, its standard output
// going where setup.stdout_mode says and its error to a file (or to a
// pseudo-terminal with setup.stderr_terminal). False with *error set if
// it could not be started.
bool start_updater(const sim_setup& setup,
                   started_updater* started,
                   std::string* error) {
  const std::string& program = setup.updater;
  const std::string& dir = setup.dir;
  // Inherited values of both variables are dropped, since a name that occurs twice leaves it open
  // which one the child sees. Each prefix is 11 characters long with its equals sign.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 &&
        std::strncmp(*e, "MTDSIM_DIR=", 11) != 0)
      env_strings.push_back(*e);
  }
  env_strings.push_back(std::string("LD_PRELOAD=") + MTDSIM_PRELOAD);
  env_strings.push_back("MTDSIM_DIR=" + dir);
  // The pointers are taken only once env_strings has stopped growing; a later push_back could move
  // the strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps the original pipe ends out of the child, which gets just the copy on
  // descriptor 1. If it held the read end too, the pipe would still have a reader after the runner
  // left.
  int pipe_fds[2] = {-1, -1};
  if (setup.stdout_mode != kSimStdoutFile && pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  // Closed before the spawn, so the child's very first write already finds no reader.
  // started->pipe_read then stays -1 and finish_updater skips the reading.
  if (setup.stdout_mode == kSimStdoutClosedPipe) {
    close(pipe_fds[0]);
    pipe_fds[0] = -1;
  }
  const std::string out = out_path(setup);
  std::string err = err_path(setup);
  int terminal = -1;  // the pseudo-terminal's master side
  if (setup.stderr_terminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The terminal side can be opened only after grantpt and unlockpt, so these come before its
    // name is handed to the spawn.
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
    // Copied into a string because ptsname returns a static buffer. The runner does not open this
    // side itself, so the child's exit can end the reads on the master.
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
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The mask is set on each spawn, even when empty, so that signals blocked in the runner are not
  // passed on to the child.
  short spawn_flags = POSIX_SPAWN_SETSIGMASK;
  if (setup.own_process_group) {
    spawn_flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's pid. Its parent stays in another group of
    // the same session, so the new group is not orphaned and the default stop of SIGTSTP takes
    // effect.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  sigset_t mask;
  sigemptyset(&mask);
  for (const int signal : setup.blocked_signals)
    sigaddset(&mask, signal);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, spawn_flags);
  // A launcher {"a", "-b"}, updater "u" and args {"x"} give the command a -b u x. argv[0] is the
  // file that is run, taken as a path without a PATH search.
  std::vector<std::string> args = setup.launcher;
  args.push_back(program);
  args.insert(args.end(), setup.args.begin(), setup.args.end());
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes,
                                  argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The runner must give up its own write end, or a reader waiting for more lines than the child
  // prints would not see the end of the pipe.
  if (pipe_fds[1] >= 0)
    close(pipe_fds[1]);
  if (spawned != 0) {
    // posix_spawn returns the error number instead of setting errno, hence strerror(spawned)
    // below.
    if (pipe_fds[0] >= 0)
      close(pipe_fds[0]);
    *error = "cannot start " + program + ": " + std::strerror(spawned);
    if (terminal >= 0)
      close(terminal);
    return false;
  }
  *started = {pid, pipe_fds[0], terminal};
  return true;
}

// Reads what a pipe's reader or the terminal gets, and waits for the
// updater to end. Each time it stops, the flash, its output so far and
// the log are kept in run->stops and it is let go on (SIGCONT). The wait
// status in run->wait_status, what a pipe's reader got in run->out.
bool finish_updater(const sim_setup& setup,
                    const started_updater& started,
                    sim_run* run,
                    std::string* error) {
  // Draining comes before waitpid: a child blocked on a full pipe would not exit, and the wait
  // would not return.
  if (started.pipe_read >= 0)
    read_lines_then_leave(started.pipe_read, setup.stdout_lines, started.pid,
                          &run->out);
  if (started.terminal >= 0) {
    // Read what the terminal gets while the program runs, so that it never
    // blocks on a full terminal; the read ends (EIO) once it has exited.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(started.terminal, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    close(started.terminal);
    write_file_text(err_path(setup), text);
  }
  for (;;) {
    // WUNTRACED makes waitpid report stops as well as the end. An exit and a death by signal both
    // leave the loop with true.
    if (waitpid(started.pid, &run->wait_status, WUNTRACED) != started.pid) {
      *error = "cannot wait for " + setup.updater;
      return false;
    }
    if (!WIFSTOPPED(run->wait_status))
      return true;
    // The files are copied while the child is stopped and before SIGCONT, so the child cannot
    // change them halfway through the copy.
    sim_stop stop;
    std::string flash;
    read_file_text(setup.dir + "/flash.bin", &flash);
    stop.flash.assign(flash.begin(), flash.end());
    read_file_text(out_path(setup), &stop.out);
    read_file_text(setup.dir + "/log", &stop.log);
    run->stops.push_back(stop);
    kill(started.pid, SIGCONT);
  }
}

// Writes the simulation's files into setup.dir.
bool prepare_simulation(const sim_setup& setup,
                        const std::vector<unsigned char>& flash,
                        const std::string& faults,
                        std::string* error) {
  const std::string& dir = setup.dir;
  // Passing an error code keeps remove from throwing; a file that is not there is no failure here.
  std::error_code ignored;
  for (const char* name : {"log", "stdout", "stderr"})
    std::filesystem::remove(dir + "/" + name, ignored);
  bool written = true;
  // Leaving the file out is not enough: an earlier run in the same folder may have left one, so it
  // is deleted. The same holds for the two optional files below.
  if (setup.listing == kSimListingMissing)
    std::filesystem::remove(dir + "/proc_mtd", ignored);
  else
    written = write_file_text(dir + "/proc_mtd",
                              setup.listing == kSimListingGiven
                                  ? setup.proc_mtd
                                  : sim_proc_mtd_text(setup.layout));
  if (!setup.dt_compatible_present)
    std::filesystem::remove(dir + "/dt_compatible", ignored);
  else if (written)
    written = write_file_text(dir + "/dt_compatible", setup.dt_compatible);
  if (!setup.cmdline_present)
    std::filesystem::remove(dir + "/cmdline", ignored);
  else if (written)
    written = write_file_text(dir + "/cmdline", setup.cmdline);
  if (!written ||
      !write_file_text(dir + "/layout",
                       sim_layout_text(setup.layout, setup.device_options)) ||
      !write_file_text(dir + "/faults", faults) ||
      !write_file_text(dir + "/flash.bin", flash.data(), flash.size())) {
    *error = "cannot write the simulation's files in " + dir;
    return false;
  }
  return true;
}

// Fills in what the ended run left: its exit status, output, the log and
// the flash.
bool collect_run(const sim_setup& setup, sim_run* run, std::string* error) {
  // After a death by signal exit_status keeps its initial -1, and wait_status tells which signal
  // it was.
  if (WIFEXITED(run->wait_status))
    run->exit_status = WEXITSTATUS(run->wait_status);
  std::string flash_text;
  // With a pipe, run->out already holds what the reader took, so the file is read only in file
  // mode.
  if ((setup.stdout_mode == kSimStdoutFile &&
       !read_file_text(out_path(setup), &run->out)) ||
      !read_file_text(err_path(setup), &run->err) ||
      !read_file_text(setup.dir + "/flash.bin", &flash_text)) {
    *error = "cannot read back the run's output or flash in " + setup.dir;
    return false;
  }
  // The old log was removed before the run, so one that cannot be read counts as empty, not as a
  // failed collection.
  if (!read_file_text(setup.dir + "/log", &run->log))
    run->log.clear();
  run->ops = sim_parse_ops(run->log);
  run->flash.assign(flash_text.begin(), flash_text.end());
  return true;
}

}  // namespace

// A first device of size 0x40000 and erase size 0x10000 gives the line mtd0: 00040000 00010000
// "part0".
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

std::string sim_layout_text(const std::vector<sim_layout_partition>& layout,
                            const std::vector<std::string>& options) {
  std::string text;
  // Each device starts where the one before ends: with sizes 0x40000 and 0x80000, mtd1 gets offset
  // 0x40000 and a third device 0xc0000.
  uint64_t offset = 0;
  for (size_t n = 0; n < layout.size(); ++n) {
    char line[96];
    std::snprintf(line, sizeof line, "/dev/mtd%zu 0x%llx 0x%x 0x%x", n,
                  static_cast<unsigned long long>(offset), layout[n].size,
                  layout[n].erasesize);
    text += line;
    if (n < options.size() && !options[n].empty())
      text += " " + options[n];
    text += "\n";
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

// A line such as "write /dev/mtd2 4096 -> -1 EIO" gives kind write, path /dev/mtd2 and result "-1
// EIO". Lines without the arrow are skipped.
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

// Failed calls are listed too, as the result is not looked at.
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
  // If this fails, *run keeps its old content. It is reset before the start because finish_updater
  // appends to its output and stops.
  if (!prepare_simulation(setup, flash, faults, error))
    return false;
  *run = sim_run{};
  started_updater started;
  return start_updater(setup, &started, error) &&
         finish_updater(setup, started, run, error) &&
         collect_run(setup, run, error);
}

bool sim_run_updaters_together(const sim_setup& first,
                               const sim_setup& second,
                               const std::vector<unsigned char>& flash,
                               const std::string& faults,
                               const std::string& second_after,
                               sim_run* first_run,
                               sim_run* second_run,
                               std::string* error) {
  // Only the first setup's files are written; second must name the same folder.
  if (!prepare_simulation(first, flash, faults, error))
    return false;
  *first_run = sim_run{};
  *second_run = sim_run{};
  started_updater one;
  if (!start_updater(first, &one, error))
    return false;
  // Wait (10 s at most) for the first run's log to show `second_after`.
  std::string log;
  // 1000 tries with a 10 ms sleep make the 10 s.
  for (int tries = 0; tries < 1000; ++tries) {
    if (read_file_text(first.dir + "/log", &log) &&
        log.find(second_after) != std::string::npos)
      break;
    usleep(10000);
  }
  started_updater two;
  const bool second_started = start_updater(second, &two, error);
  // Whether or not the second run started or ended well, the first is still waited for below, so
  // no child is left behind.
  const bool second_ended =
      second_started && finish_updater(second, two, second_run, error);
  const bool first_ended = finish_updater(first, one, first_run, error);
  if (!second_ended || !first_ended)
    return false;
  // Judged by the copy read while waiting, not by the final log, and only after both runs have
  // ended.
  if (log.find(second_after) == std::string::npos) {
    *error = "the first run's log never showed '" + second_after + "'";
    return false;
  }
  return collect_run(first, first_run, error) &&
         collect_run(second, second_run, error);
}
