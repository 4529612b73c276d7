// What guards a run from the world around it, on the simulated flash: a
// second updater on the same flash, signals from an operator, pages of the
// program read again from its file, a program whose table was changed
// after it was built, and a program file that cannot be looked at.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "file_text.h"
#include "flash_model.h"
#include "sim_runner.h"
#include "temp_dir.h"
#include "text_format.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the sanitizer runtime answers mlockall
#else
constexpr bool kSanitized = false;
#endif

using layout = std::vector<model_partition>;

// 16, 32 and 16 KiB with 4 KiB blocks, as the other cases use.
const layout kSmall = {{0x4000, 0x1000}, {0x8000, 0x1000}, {0x4000, 0x1000}};
constexpr size_t kBlock = 0x1000;

const char kSecondRefused[] =
    "Another fwupdate is running.\n"
    "fwupdate end!\n";

const char kRecordRefusal[] =
    "Image table refused: the seal is not the one this program was built "
    "with.\n";

std::string updater_file(const std::string& name) {
  return std::string(E2E_BIN_DIR) + "/fwupdate_" + name;
}

std::string table_file(const std::string& name) {
  return std::string(E2E_TABLE_DIR) + "/" + name + ".bin";
}

// The first erase block (flash offset) that holds neither its contents in
// `before` nor those in `after`, or the flash's length.
size_t first_torn_block(const std::vector<unsigned char>& flash,
                        const std::vector<unsigned char>& before,
                        const std::vector<unsigned char>& after) {
  for (size_t at = 0; at < flash.size(); at += kBlock) {
    const auto block = [&](const std::vector<unsigned char>& v) {
      return std::memcmp(flash.data() + at, v.data() + at, kBlock) == 0;
    };
    if (!block(before) && !block(after))
      return at;
  }
  return flash.size();
}

// Where the table lies in a program file: its last loaded segment, which
// holds the section alone (image/table_last.ld).
size_t table_offset(const std::string& program) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, program.data(), sizeof eh);
  size_t last = 0, last_end = 0;
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, program.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD && ph.p_offset + ph.p_filesz > last_end) {
      last_end = ph.p_offset + ph.p_filesz;
      last = ph.p_offset;
    }
  }
  return last;
}

class RunGuard : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  sim_setup setup_for(const std::string& program) const {
    sim_setup setup;
    setup.updater = program;
    setup.dir = dir_.path();
    setup.layout = kSmall;
    return setup;
  }

  sim_run run(const std::string& program,
              const std::vector<unsigned char>& flash,
              const std::string& faults,
              bool own_process_group = false) {
    sim_setup setup = setup_for(program);
    setup.own_process_group = own_process_group;
    sim_run result;
    std::string error;
    EXPECT_TRUE(sim_run_updater(setup, flash, faults, &result, &error))
        << error;
    return result;
  }

  // A copy of an updater with `change` applied to its table's bytes
  // (offset 0 is the table's first byte), made executable.
  std::string changed_copy(const std::string& name,
                           const std::string& copy,
                           const std::string& table_bytes,
                           size_t at) {
    std::string program;
    EXPECT_TRUE(read_file_text(updater_file(name), &program));
    const size_t table = table_offset(program);
    std::string original_table;
    EXPECT_TRUE(read_file_text(table_file(name), &original_table));
    EXPECT_EQ(program.compare(table, 64, original_table, 0, 64), 0)
        << "the last segment is not the table";
    program.replace(table + at, table_bytes.size(), table_bytes);
    const std::string path = dir_.file(copy);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(program.data(), static_cast<std::streamsize>(program.size()));
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }

  temp_dir dir_;
};

// Two updaters started together on one flash: the one that comes second,
// while the first is between its first erase and its write, is refused
// before it reads the listing or opens a device; the first is untouched.
TEST_F(RunGuard, SecondUpdaterIsRefusedWhileOneRuns) {
  const std::vector<unsigned char> old = model_old_flash(0x10000);
  for (const char* name : {"basic", "sealed"}) {
    SCOPED_TRACE(name);
    const sim_run alone = run(updater_file(name), old, "");
    ASSERT_EQ(alone.exit_status, 0) << alone.out;
    sim_setup first = setup_for(updater_file(name));
    sim_setup second = first;
    first.output_tag = "1";
    second.output_tag = "2";
    sim_run one, two;
    std::string error;
    // The first sleeps a second after its first erase; the second starts
    // then.
    ASSERT_TRUE(sim_run_updaters_together(first, second, old,
                                          "erase #1 sleep 1000\n", "erase ",
                                          &one, &two, &error))
        << error;
    EXPECT_EQ(two.exit_status, 255);
    EXPECT_EQ(two.out, kSecondRefused);
    EXPECT_EQ(one.exit_status, 0);
    EXPECT_EQ(one.out, alone.out);
    EXPECT_EQ(one.log, alone.log) << "the second opened a device";
    EXPECT_TRUE(one.flash == alone.flash);
  }
}

// The second updater in a mount namespace of its own, with a procfs of its
// own: its /proc/mtd (here the simulation's listing, which stands for it)
// is another file with the same lines. The lock is not a file, so it is
// still refused.
TEST_F(RunGuard, SecondUpdaterWithItsOwnProcIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a mount namespace of its own needs root";
  const std::vector<unsigned char> old = model_old_flash(0x10000);
  const std::string own_listing = dir_.file("own_proc_mtd");
  std::ofstream(own_listing) << sim_proc_mtd_text(kSmall);
  for (const char* name : {"basic", "sealed"}) {
    SCOPED_TRACE(name);
    const sim_run alone = run(updater_file(name), old, "");
    ASSERT_EQ(alone.exit_status, 0) << alone.out;
    sim_setup first = setup_for(updater_file(name));
    sim_setup second = first;
    first.output_tag = "1";
    second.output_tag = "2";
    second.launcher = {E2E_IN_OWN_MOUNTS, dir_.path() + "/proc_mtd",
                       own_listing};
    sim_run one, two;
    std::string error;
    ASSERT_TRUE(sim_run_updaters_together(first, second, old,
                                          "erase #1 sleep 1000\n", "erase ",
                                          &one, &two, &error))
        << error;
    if (two.exit_status == 77)
      GTEST_SKIP() << "no mount namespace here: " << two.err;
    EXPECT_EQ(two.exit_status, 255) << two.err;
    EXPECT_EQ(two.out, kSecondRefused);
    EXPECT_EQ(one.exit_status, 0);
    EXPECT_EQ(one.log, alone.log) << "the second opened a device";
    EXPECT_TRUE(one.flash == alone.flash);
  }
}

// Updaters of every version shut each other out: the lock is the abstract
// name "\0fwupdate.run" (on the simulation with the simulator's tag of
// the folder added, as test/mtdsim binds it), here held by the test as an
// earlier updater holds it.
TEST_F(RunGuard, LockHeldUnderItsNameRefusesTheRun) {
  const std::vector<unsigned char> old = model_old_flash(0x10000);
  const std::string name =
      std::string("\0fwupdate.run", 13) +
      format("@%zx", std::hash<std::string>{}(dir_.path()));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LE(name.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, name.data(), name.size());
  const int held = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  ASSERT_EQ(bind(held, reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                        name.size())),
            0)
      << std::strerror(errno);
  for (const char* updater : {"basic", "sealed"}) {
    SCOPED_TRACE(updater);
    const sim_run r = run(updater_file(updater), old, "");
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, kSecondRefused);
    EXPECT_EQ(r.log, "");
    EXPECT_TRUE(r.flash == old);
  }
  close(held);
  const sim_run freed = run(updater_file("basic"), old, "");
  EXPECT_EQ(freed.exit_status, 0) << freed.out;
}

// The report so far reaches its file before each device is opened and at
// the end of each hold of the signals: a signal that ends the run right
// after an open, or one held over an erase and a write that failed, loses
// none of what was reported before it took effect.
TEST_F(RunGuard, SignalThatEndsTheRunKeepsTheReportSoFar) {
  const std::vector<unsigned char> old = model_old_flash(0x10000);
  const sim_run alone = run(updater_file("basic"), old, "");
  ASSERT_EQ(alone.exit_status, 0) << alone.out;
  const size_t second_entry = alone.out.find("index:20\n");
  ASSERT_NE(second_entry, std::string::npos) << alone.out;
  const std::string end = "fwupdate end!\n";
  const sim_run failed =
      run(updater_file("basic"), old, "write #1 short 256\n");
  ASSERT_EQ(failed.exit_status, 250) << failed.out;
  ASSERT_GT(failed.out.size(), end.size());
  ASSERT_EQ(failed.out.substr(failed.out.size() - end.size()), end);
  const struct {
    const char* faults;
    std::string out;
  } cases[] = {
      // Right after the first open: the table and the first entry.
      {"open #1 signal SIGTERM\n", alone.out.substr(0, second_entry)},
      // Held from the first erase on, the write fails: its line too.
      {"write #1 short 256\nwrite #1 signal SIGTERM\n",
       failed.out.substr(0, failed.out.size() - end.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    const sim_run r = run(updater_file("basic"), old, c.faults);
    ASSERT_TRUE(WIFSIGNALED(r.wait_status)) << r.wait_status;
    EXPECT_EQ(WTERMSIG(r.wait_status), SIGTERM);
    EXPECT_EQ(r.out, c.out);
  }
}

// The second updater in a network namespace of its own, as in a container
// with its own network and the same /dev: the socket's abstract name is
// not shared there, the device nodes are. It is refused once its table is
// checked, before it opens a device for anything but the lock; the first
// is untouched.
TEST_F(RunGuard, SecondUpdaterInItsOwnNetworkIsRefused) {
  const std::vector<unsigned char> old = model_old_flash(0x10000);
  for (const char* name : {"basic", "sealed"}) {
    SCOPED_TRACE(name);
    const sim_run alone = run(updater_file(name), old, "");
    ASSERT_EQ(alone.exit_status, 0) << alone.out;
    sim_setup first = setup_for(updater_file(name));
    sim_setup second = first;
    first.output_tag = "1";
    second.output_tag = "2";
    second.launcher = {E2E_IN_OWN_NET};
    sim_run one, two;
    std::string error;
    ASSERT_TRUE(sim_run_updaters_together(first, second, old,
                                          "erase #1 sleep 1000\n", "erase ",
                                          &one, &two, &error))
        << error;
    if (two.exit_status == 77)
      GTEST_SKIP() << "no network namespace here: " << two.err;
    EXPECT_EQ(two.exit_status, 255) << two.err;
    // The table's lines, then the refusal: no entry is begun.
    const std::string refused = kSecondRefused;
    ASSERT_GE(two.out.size(), refused.size()) << two.out;
    const std::string before =
        two.out.substr(0, two.out.size() - refused.size());
    EXPECT_EQ(two.out.substr(before.size()), refused);
    EXPECT_EQ(alone.out.compare(0, before.size(), before), 0) << two.out;
    EXPECT_EQ(before.find("index:"), std::string::npos) << two.out;
    EXPECT_EQ(one.exit_status, 0);
    EXPECT_EQ(one.out, alone.out);
    EXPECT_EQ(one.log, alone.log) << "the second opened a device";
    EXPECT_TRUE(one.flash == alone.flash);
  }
}

// A signal that ends or stops the process, sent at every device operation
// of a run: it takes effect only once no erase block is left between its
// erase and its write and read-back, and the report up to then has reached
// its file. A stopped run goes on to its normal end when continued.
TEST_F(RunGuard, SignalsWaitUntilEveryBlockHoldsOldOrNew) {
  // No core files from SIGQUIT (a limit of 1 byte writes none, also to a
  // piped core handler).
  rlimit core{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  const rlimit one_byte{1, core.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &one_byte), 0);
  const std::vector<unsigned char> old = model_old_flash(0x10000);
  const struct {
    int number;
    const char* name;
  } signals[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"},
                 {SIGQUIT, "SIGQUIT"}, {SIGTSTP, "SIGTSTP"},
                 {SIGUSR1, "SIGUSR1"}, {SIGALRM, "SIGALRM"}};
  for (const char* name : {"basic", "sealed"}) {
    const sim_run alone = run(updater_file(name), old, "");
    ASSERT_EQ(alone.exit_status, 0) << alone.out;
    ASSERT_GT(alone.ops.size(), 8u);
    for (const auto& sig : signals) {
      for (size_t k = 1; k <= alone.ops.size(); ++k) {
        SCOPED_TRACE(format("%s, %s after operation %zu (%s)", name, sig.name,
                            k, alone.ops[k - 1].text.c_str()));
        const sim_run r =
            run(updater_file(name), old,
                format("any @%zu signal %s\n", k, sig.name), true);
        ASSERT_EQ(r.log.find("SIGNAL"), r.log.rfind("SIGNAL"));
        if (sig.number == SIGTSTP) {
          ASSERT_EQ(r.stops.size(), 1u);
          const sim_stop& stop = r.stops[0];
          EXPECT_EQ(first_torn_block(stop.flash, old, alone.flash),
                    stop.flash.size());
          EXPECT_EQ(alone.out.compare(0, stop.out.size(), stop.out), 0);
          if (stop.log.find("erase ") != std::string::npos) {
            EXPECT_NE(stop.out.find("index:"), std::string::npos);
          }
          EXPECT_EQ(r.exit_status, 0);
          EXPECT_TRUE(r.flash == alone.flash);
          EXPECT_EQ(r.out, alone.out);
          continue;
        }
        ASSERT_TRUE(WIFSIGNALED(r.wait_status)) << r.wait_status;
        EXPECT_EQ(WTERMSIG(r.wait_status), sig.number);
        EXPECT_EQ(first_torn_block(r.flash, old, alone.flash), r.flash.size());
        // What was reported before the first device call has reached the
        // file.
        EXPECT_NE(r.out, "");
        EXPECT_EQ(alone.out.compare(0, r.out.size(), r.out), 0) << r.out;
        if (r.log.find("erase ") != std::string::npos) {
          EXPECT_NE(r.out.find("index:"), std::string::npos);
        }
      }
    }
  }
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);
}

// A caller that started the updater with SIGINT blocked (a service
// manager) keeps it blocked: a SIGINT sent inside the first erase's hold
// stays pending to the end, and the run ends as it would alone.
TEST_F(RunGuard, SignalBlockedByTheCallerStaysBlocked) {
  const std::vector<unsigned char> old = model_old_flash(0x10000);
  for (const char* name : {"basic", "sealed"}) {
    SCOPED_TRACE(name);
    const sim_run alone = run(updater_file(name), old, "");
    ASSERT_EQ(alone.exit_status, 0) << alone.out;
    sim_setup setup = setup_for(updater_file(name));
    setup.blocked_signals = {SIGINT};
    sim_run r;
    std::string error;
    ASSERT_TRUE(
        sim_run_updater(setup, old, "erase #1 signal SIGINT\n", &r, &error))
        << error;
    ASSERT_NE(r.log.find("SIGNAL 2 after operation"), std::string::npos);
    ASSERT_TRUE(WIFEXITED(r.wait_status))
        << "killed by signal " << WTERMSIG(r.wait_status);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, alone.out);
    EXPECT_TRUE(r.flash == alone.flash);
  }
}

// The program's table pages dropped after the seal check and read again
// from a file whose blocks have changed (here: as zeros): the memory was
// pinned before the check, so what is written is what was checked.
TEST_F(RunGuard, PagesReadAgainFromTheFileChangeNothing) {
  if (kSanitized)
    GTEST_SKIP() << "the sanitizer runtime makes mlockall do nothing";
  const std::vector<unsigned char> old = model_old_flash(0x10000);
  for (const char* name : {"basic", "sealed"}) {
    SCOPED_TRACE(name);
    const sim_run alone = run(updater_file(name), old, "");
    ASSERT_EQ(alone.exit_status, 0) << alone.out;
    const sim_run r = run(updater_file(name), old, "open #1 reread\n");
    EXPECT_NE(r.log.find("REREAD after operation 1: table pages kept"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, alone.out);
    EXPECT_TRUE(r.flash == alone.flash) << "the flash holds re-read bytes";
  }
}

// When the memory cannot be pinned, a sealed run is refused before any
// device and says why; a plain run goes on as it always has.
TEST_F(RunGuard, SealedRunThatCannotPinItselfIsRefused) {
  if (kSanitized)
    GTEST_SKIP() << "the sanitizer runtime answers mlockall itself";
  const std::vector<unsigned char> old = model_old_flash(0x10000);
  // A sealed run locks its code and table area, then its marks and buffer.
  for (const char* fault : {"mlockall #1 fail\n", "mlockall #2 fail\n"}) {
    SCOPED_TRACE(fault);
    const sim_run sealed = run(updater_file("sealed"), old, fault);
    EXPECT_EQ(sealed.exit_status, 255);
    EXPECT_EQ(sealed.out,
              "image table size:0x0000003c\n"
              "Image table refused: this program cannot be locked in "
              "memory.\n"
              "fwupdate end!\n");
    EXPECT_EQ(sealed.log, "");
    EXPECT_TRUE(sealed.flash == old);
  }

  const sim_run alone = run(updater_file("basic"), old, "");
  const sim_run plain = run(updater_file("basic"), old, "mlockall #1 fail\n");
  EXPECT_EQ(plain.exit_status, 0);
  EXPECT_EQ(plain.out, alone.out);
  EXPECT_EQ(plain.log, alone.log);
  EXPECT_TRUE(plain.flash == alone.flash);
}

// A sealed program whose table was changed after the build: the seal's
// magic flipped, the trailer and what follows zeroed, the table's page
// zeroed, or another sealed table of the same length put in its place.
// Each is refused before any device is opened.
TEST_F(RunGuard, SealedBuildRefusesATableWithoutItsSeal) {
  std::string other;
  ASSERT_TRUE(read_file_text(table_file("sealed_verify_only"), &other));
  std::string sealed_table;
  ASSERT_TRUE(read_file_text(table_file("sealed"), &sealed_table));
  ASSERT_EQ(other.size(), sealed_table.size());
  std::string flipped_magic = sealed_table.substr(460, 1);
  flipped_magic[0] = static_cast<char>(flipped_magic[0] ^ 0x01);
  const struct {
    const char* name;
    std::string bytes;
    size_t at;
    uint32_t table_size;
  } cases[] = {
      {"flipped_magic", flipped_magic, 460, 0x3c},
      {"zeroed_trailer", std::string(70, '\0'), 460, 0x3c},
      {"zeroed_page", std::string(0x1000, '\0'), 0, 0},
      {"another_sealed_table", other, 0, 0x3c},
  };
  const std::vector<unsigned char> old = model_old_flash(0x10000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sim_run r =
        run(changed_copy("sealed", c.name, c.bytes, c.at), old, "");
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, format("image table size:0x%08x\n", c.table_size) +
                         kRecordRefusal + "fwupdate end!\n");
    EXPECT_EQ(r.log, "");
    EXPECT_TRUE(r.flash == old);
  }
}

// A plain program never reads the table area's fill: a seal trailer put
// there after the build changes nothing in its run.
TEST_F(RunGuard, PlainBuildIgnoresASealAddedLater) {
  std::string sealed_table;
  ASSERT_TRUE(read_file_text(table_file("sealed"), &sealed_table));
  const std::vector<unsigned char> old = model_old_flash(0x10000);
  const sim_run alone = run(updater_file("basic"), old, "");
  const sim_run r = run(changed_copy("basic", "basic_with_trailer",
                                     sealed_table.substr(460, 52), 460),
                        old, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, alone.out);
  EXPECT_EQ(r.log, alone.log);
  EXPECT_TRUE(r.flash == alone.flash);
}

// A program that cannot open its own file cannot tell whether it was cut
// short: sealed or plain, it is refused before its table is read.
TEST_F(RunGuard, UnreadableProgramFileIsRefused) {
  const std::vector<unsigned char> old = model_old_flash(0x10000);
  for (const char* name : {"basic", "sealed"}) {
    SCOPED_TRACE(name);
    const sim_run r = run(updater_file(name), old, "exe #1 fail EACCES\n");
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out,
              "Image table refused: this program's file cannot be read.\n"
              "fwupdate end!\n");
    EXPECT_EQ(r.log, "");
    EXPECT_TRUE(r.flash == old);
  }
}

}  // namespace
