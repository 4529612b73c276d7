/*
 * Starts a program with posix_spawn, waits for it to end, and only then reads back the files that
 * took its output and error.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "file_text.h"

extern char** environ;

std::string file_bytes_or_empty(const std::string& path) {
  std::string text;
  return read_file_text(path, &text) ? text : std::string();
}

tool_run run_tool(const std::vector<std::string>& args,
                  const temp_dir& scratch) {
  // argv needs writable strings, so its pointers lead into this copy, which must stay unchanged
  // until the spawn.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = scratch.file("stdout");
  const std::string err = scratch.file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Files take output of any length, whereas a pipe that nobody reads would fill and block the
  // child while waitpid waits.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  tool_run run;
  // posix_spawn does not search PATH, so args[0] must be a path.
  const int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int wait_status = 0;
  if (spawned != 0 || waitpid(pid, &wait_status, 0) != pid)
    return run;
  // A tool ended by a signal keeps status -1, but its output is still collected.
  if (WIFEXITED(wait_status))
    run.status = WEXITSTATUS(wait_status);
  run.out = file_bytes_or_empty(out);
  run.err = file_bytes_or_empty(err);
  return run;
}
