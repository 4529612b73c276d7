// Sealed updaters on the simulated flash: on erased flash, on old data,
// on flash that already holds the update and on partly updated flash, the
// erases and writes must be exactly the runs of differing blocks, and the
// flash must end as a plain run leaves it. Damaged copies are refused
// before any device is opened; stuck bits fail the read-back.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "flash_model.h"
#include "sealed_model.h"
#include "sim_runner.h"
#include "temp_dir.h"
#include "text_format.h"

namespace {

using layout = std::vector<model_partition>;

// 16, 32 and 16 KiB with 4 KiB blocks, as the plain cases use.
const layout kSmall = {{0x4000, 0x1000}, {0x8000, 0x1000}, {0x4000, 0x1000}};

std::string table_file(const std::string& name) {
  return std::string(E2E_TABLE_DIR) + "/" + name + ".bin";
}

std::string updater_file(const std::string& name) {
  return std::string(E2E_BIN_DIR) + "/fwupdate_" + name;
}

// What a sealed run of updater `name` must do on `before`, from the
// independent model (test/oracle).
sealed_expectation expect_sealed(const std::string& name,
                                 const std::vector<unsigned char>& before,
                                 bool skip_unchanged,
                                 bool first_block_differs) {
  std::string text;
  EXPECT_TRUE(read_file_text(table_file(name), &text));
  sealed_expectation x;
  EXPECT_TRUE(expect_sealed_run({text.begin(), text.end()}, kSmall, before,
                                {skip_unchanged, first_block_differs}, &x));
  return x;
}

// The flash a sealed case starts from. last_data_byte and last_tail_byte
// hold the update but for the last byte of one block: of mtd0's block at
// 0x2000 (entry 0's data), of mtd1's block at 0x0000 (entry 0's 0xff tail
// after its data ends at 0x0800). half_erased is erased flash with old
// data in every other 4 KiB block, from the second on.
enum class start_flash {
  erased,
  old,
  updated,
  partly,
  last_data_byte,
  last_tail_byte,
  half_erased
};

std::vector<unsigned char> flash_before(start_flash kind) {
  const size_t length = static_cast<size_t>(sim_flash_length(kSmall));
  std::vector<unsigned char> old = model_old_flash(length);
  if (kind == start_flash::old)
    return old;
  if (kind == start_flash::erased)
    return std::vector<unsigned char>(length, 0xff);
  if (kind == start_flash::half_erased) {
    std::vector<unsigned char> flash(length, 0xff);
    for (size_t at = 0x1000; at < length; at += 0x2000)
      std::copy(old.begin() + static_cast<long>(at),
                old.begin() + static_cast<long>(at + 0x1000),
                flash.begin() + static_cast<long>(at));
    return flash;
  }
  model_table table;
  EXPECT_TRUE(model_read_table(table_file("mix"), &table));
  std::vector<unsigned char> updated = old;
  for (const model_piece& piece : model_pieces(table, kSmall))
    model_apply(piece, table, kSmall, &updated);
  if (kind == start_flash::updated)
    return updated;
  if (kind == start_flash::last_data_byte) {
    updated[0x2fff] ^= 0x01;
    return updated;
  }
  if (kind == start_flash::last_tail_byte) {
    updated[0x4fff] = 0x7f;
    return updated;
  }
  // Every other 4 KiB block already updated, as an interrupted run might
  // leave it.
  for (size_t at = 0; at < length; at += 0x2000)
    std::copy(old.begin() + static_cast<long>(at),
              old.begin() + static_cast<long>(at + 0x1000),
              updated.begin() + static_cast<long>(at));
  return updated;
}

struct sealed_case {
  const char* name;
  const char* updater;
  start_flash before;
  const char* faults;
  bool skip_unchanged;
  bool first_block_differs;  // a failed first read
};

const sealed_case kSealedCases[] = {
    {"on_erased_flash", "sealed", start_flash::erased, "", true, false},
    {"on_old_data", "sealed", start_flash::old, "", true, false},
    {"on_updated_flash", "sealed", start_flash::updated, "", true, false},
    {"on_partly_updated_flash", "sealed", start_flash::partly, "", true, false},
    {"last_data_byte_of_a_block_differs", "sealed", start_flash::last_data_byte,
     "", true, false},
    {"last_tail_byte_of_a_block_differs", "sealed", start_flash::last_tail_byte,
     "", true, false},
    {"failed_read_counts_as_differing", "sealed", start_flash::updated,
     "read #1 fail\n", true, true},
    {"verify_only_rewrites_every_block", "sealed_verify_only",
     start_flash::partly, "", false, false},
    {"skip_only", "sealed_skip_only", start_flash::partly, "", true, false},
    {"flags_off", "sealed_flags_off", start_flash::partly, "", false, false},
};

void PrintTo(const sealed_case& c, std::ostream* out) {
  *out << c.name;
}

class SealedFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  sim_run run_updater(const std::string& name,
                      const std::vector<unsigned char>& flash,
                      const std::string& faults,
                      const std::vector<std::string>& args = {}) {
    sim_setup setup;
    setup.updater = updater_file(name);
    setup.dir = dir_.path();
    setup.layout = kSmall;
    setup.args = args;
    sim_run run;
    std::string error;
    EXPECT_TRUE(sim_run_updater(setup, flash, faults, &run, &error)) << error;
    return run;
  }
  temp_dir dir_;
};

class SealedRun : public SealedFixture,
                  public ::testing::WithParamInterface<sealed_case> {};

TEST_P(SealedRun, ChangesExactlyTheDifferingBlocks) {
  const sealed_case& c = GetParam();
  const std::vector<unsigned char> before = flash_before(c.before);
  const sealed_expectation want =
      expect_sealed(c.updater, before, c.skip_unchanged, c.first_block_differs);
  const sim_run run = run_updater(c.updater, before, c.faults);
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << run.wait_status;
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.out, want.out);
  EXPECT_EQ(run.err, "");  // not a terminal: no progress line
  EXPECT_EQ(sim_flash_changes(run), want.calls);
  EXPECT_EQ(run.log.find("VIOLATION"), std::string::npos) << run.log;
  EXPECT_TRUE(run.flash == want.flash) << "flash differs from a plain run's";
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         SealedRun,
                         ::testing::ValuesIn(kSealedCases),
                         [](const auto& param) {
                           return std::string(param.param.name);
                         });

// What a sealed run read and erased: the reads that decide (before the
// first erase, or after an earlier read), the read-backs (right after an
// erase or a write), and the erases with their bytes.
struct read_and_erase {
  size_t deciding_reads, read_backs, erases;
  uint64_t erased;
  bool operator==(const read_and_erase&) const = default;
};

void PrintTo(const read_and_erase& c, std::ostream* out) {
  *out << "{" << c.deciding_reads << " deciding reads, " << c.read_backs
       << " read-backs, " << c.erases << " erases of 0x" << std::hex << c.erased
       << std::dec << " bytes}";
}

read_and_erase reads_and_erases(const sim_run& run) {
  read_and_erase counted{};
  std::string last;  // the last call that was not a seek
  for (const sim_op_line& op : run.ops) {
    if (op.kind == "read") {
      ++(last == "erase" || last == "write" ? counted.read_backs
                                            : counted.deciding_reads);
    } else if (op.kind == "erase") {
      ++counted.erases;
      const size_t len = op.text.find(" len=0x");
      if (len != std::string::npos)
        counted.erased += std::stoull(op.text.substr(len + 7), nullptr, 16);
    }
    if (op.kind != "seek")
      last = op.kind;
  }
  return counted;
}

// Each flag switches its own reads. The mixed table has four pieces, of
// 0x7000 bytes of erase blocks in all; on the partly updated flash each
// holds one differing block (0x4000 bytes in all). Skip-unchanged reads
// each piece before deciding and erases only the differing block; verify
// reads back each erased run.
TEST_F(SealedRun, SkipReadsBeforeAndVerifyReadsBack) {
  const struct {
    const char* updater;
    read_and_erase calls;
  } cases[] = {
      {"sealed", {4, 4, 4, 0x4000}},
      {"sealed_verify_only", {0, 4, 4, 0x7000}},
      {"sealed_skip_only", {4, 0, 4, 0x4000}},
      {"sealed_flags_off", {0, 0, 4, 0x7000}},
  };
  const std::vector<unsigned char> before = flash_before(start_flash::partly);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updater);
    const sim_run run = run_updater(c.updater, before, "");
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_EQ(reads_and_erases(run), c.calls) << run.log;
  }
}

// Each damaged copy is refused after the table-size line, with one line,
// and no device is opened.
TEST_F(SealedRun, DamagedSealIsRefusedBeforeAnyDevice) {
  const char kDigest[] =
      "Image table refused: the seal's digest does not match the table and "
      "payload.";
  const struct {
    const char* updater;
    std::string problem;
  } cases[] = {
      {"damaged_fill", kDigest},
      {"damaged_data", kDigest},
      {"damaged_last", kDigest},
      {"damaged_digest", kDigest},
      {"damaged_length",
       "Image table refused: the seal names a payload of 0x000080ff bytes, "
       "the section holds 0x00008000."},
      {"damaged_short",
       "Image table refused: the seal names a payload of 0x00008000 bytes, "
       "the section holds 0x00007fff."},
      {"resealed_length",
       "Image table refused: the seal names a payload of 0x00008001 bytes, "
       "the section holds 0x00008000."},
  };
  const std::vector<unsigned char> before = flash_before(start_flash::old);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updater);
    const sim_run run = run_updater(c.updater, before, "");
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, "image table size:0x0000003c\n" + c.problem +
                           "\nfwupdate end!\n");
    EXPECT_EQ(run.log, "");
    EXPECT_TRUE(run.flash == before);
    // --check refuses it alike.
    const sim_run check = run_updater(c.updater, before, "", {"--check"});
    EXPECT_EQ(check.exit_status, run.exit_status);
    EXPECT_EQ(check.out, run.out);
    EXPECT_EQ(check.log, "");
  }
}

// A write that reports success but leaves a bit unprogrammed: the
// read-back names the device and the partition offset of that byte, and
// nothing further is attempted. The byte lies in the first write: entry
// 0's run on mtd0 from 0x2000, and a 32 KiB run on mtd1 whose stuck byte
// lies past the first 16 KiB read back. A read-back that fails is told
// apart from a mismatch. Either way the failed entry still says what it
// erased and wrote.
TEST_F(SealedRun, StuckBitFailsTheReadBack) {
  const struct {
    const char* updater;
    const char* faults;
    const char* error;
    const char* done;
    const char* device;
    const char* log;
  } cases[] = {
      {"sealed", "write #1 stuck 0x123:0x01\n",
       "verify error at 0x00002123 on /dev/mtd0",
       "blocks changed:2 unchanged:0, bytes erased:0x00002000 "
       "written:0x00002000",
       "/dev/mtd0", "STUCK /dev/mtd0 at=0x00002123 mask=0x01"},
      {"sealed_long_run", "write #1 stuck 0x5123:0x80\n",
       "verify error at 0x00005123 on /dev/mtd1",
       "blocks changed:6 unchanged:0, bytes erased:0x00006000 "
       "written:0x00006000",
       "/dev/mtd1", "STUCK /dev/mtd1 at=0x00005123 mask=0x80"},
      // One decision read (the whole erase extent), then the erase, the
      // write and the read-back.
      {"sealed", "read #2 fail\n",
       "verify read error at 0x00002000 on /dev/mtd0",
       "blocks changed:2 unchanged:0, bytes erased:0x00002000 "
       "written:0x00002000",
       "/dev/mtd0", "read /dev/mtd0 pos=0x00002000 len=0x00002000 -> -1 EIO"},
  };
  const std::vector<unsigned char> before = flash_before(start_flash::old);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.updater) + " " + c.faults);
    const sim_run run = run_updater(c.updater, before, c.faults);
    EXPECT_EQ(run.exit_status, 249);
    const sealed_expectation clean =
        expect_sealed(c.updater, before, true, false);
    const std::string entry0 = clean.out.substr(0, clean.out.find("blocks"));
    EXPECT_EQ(run.out, entry0 + c.error + "\n" + c.done + "\nfwupdate end!\n");
    ASSERT_GE(run.ops.size(), 2u);
    EXPECT_EQ(run.ops.back().text, std::string("close ") + c.device + " -> 0");
    EXPECT_EQ(run.ops[run.ops.size() - 2].kind, "read");
    EXPECT_NE(run.log.find(c.log), std::string::npos) << run.log;
  }
}

// The reference update sealed, run twice on 4 KiB blocks: the first run
// leaves the plain updater's flash, the second erases and writes nothing
// and leaves the flash as it was.
TEST_F(SealedRun, ReferenceTwiceSecondRunTouchesNothing) {
  const layout ref4k = {{0x40000, 0x1000},
                        {0xa0000, 0x1000},
                        {0x200000, 0x1000},
                        {0x400000, 0x1000},
                        {0x400000, 0x1000}};
  const std::vector<unsigned char> old =
      model_old_flash(static_cast<size_t>(sim_flash_length(ref4k)));
  sim_setup setup;
  setup.dir = dir_.path();
  setup.layout = ref4k;
  std::string error;
  sim_run plain, first, second;
  setup.updater = E2E_FWUPDATE;
  ASSERT_TRUE(sim_run_updater(setup, old, "", &plain, &error)) << error;
  setup.updater = updater_file("reference_sealed");
  ASSERT_TRUE(sim_run_updater(setup, old, "", &first, &error)) << error;
  ASSERT_TRUE(sim_run_updater(setup, first.flash, "", &second, &error))
      << error;
  EXPECT_EQ(plain.exit_status, 0);
  EXPECT_EQ(first.exit_status, 0) << first.out;
  EXPECT_EQ(second.exit_status, 0) << second.out;
  EXPECT_TRUE(first.flash == plain.flash);
  EXPECT_TRUE(second.flash == first.flash);
  EXPECT_FALSE(sim_flash_changes(first).empty());
  EXPECT_EQ(sim_flash_changes(second), std::vector<std::string>{});
  // Four entries, each "blocks changed:0" on the second run.
  size_t unchanged_entries = 0;
  for (size_t at = 0;
       (at = second.out.find("blocks changed:0 ", at)) != std::string::npos;
       ++at)
    ++unchanged_entries;
  EXPECT_EQ(unchanged_entries, 4u) << second.out;
  EXPECT_NE(second.out.find("bytes erased:0x00000000 written:0x00000000"),
            std::string::npos);
}

// On a terminal, standard error shows one line per entry, rewritten in
// place: phase, bytes done of the entry's total, a percentage that only
// rises and reaches 100 only at the entry's end. The device calls are
// those of a run without a terminal.
struct progress_case {
  const char* updater;
  start_flash before;
  std::vector<uint32_t> totals;  // per entry
  std::vector<bool> writes;      // per entry: has data to write
};

void PrintTo(const progress_case& c, std::ostream* out) {
  *out << c.updater;
}

class SealedProgress : public SealedFixture,
                       public ::testing::WithParamInterface<progress_case> {};

TEST_P(SealedProgress, OnATerminalOnly) {
  const progress_case& c = GetParam();
  const std::vector<unsigned char> before = flash_before(c.before);
  sim_setup setup;
  setup.updater = updater_file(c.updater);
  setup.dir = dir_.path();
  setup.layout = kSmall;
  setup.stderr_terminal = true;
  sim_run shown;
  std::string error;
  if (!sim_run_updater(setup, before, "", &shown, &error) &&
      error == "cannot open a pseudo-terminal")
    GTEST_SKIP() << "no pseudo-terminals here (/dev/ptmx)";
  ASSERT_EQ(error, "");
  const sim_run quiet = run_updater(c.updater, before, "");
  EXPECT_EQ(shown.exit_status, 0);
  EXPECT_EQ(shown.out, quiet.out);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(shown.log, quiet.log);

  const std::vector<uint32_t>& totals = c.totals;
  std::vector<std::string> lines;  // one per entry, "\r"-separated updates
  for (size_t at = 0; at < shown.err.size();) {
    const size_t end = shown.err.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << shown.err;
    lines.push_back(shown.err.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), totals.size()) << shown.err;
  for (size_t k = 0; k < lines.size(); ++k) {
    SCOPED_TRACE("entry " + std::to_string(k) + ": " + lines[k]);
    int last_percent = -1;
    uint32_t last_done = 0;
    std::string phases;
    std::istringstream updates(lines[k]);
    std::vector<std::string> all;
    for (std::string u; std::getline(updates, u, '\r');)
      if (!u.empty())
        all.push_back(u);
    ASSERT_GE(all.size(), 2u);
    for (size_t i = 0; i < all.size(); ++i) {
      char phase[16] = {};
      unsigned done = 0, total = 0;
      int percent = -1;
      ASSERT_EQ(std::sscanf(all[i].c_str(), "%15s %u of %u bytes %d%%", phase,
                            &done, &total, &percent),
                4)
          << all[i];
      EXPECT_EQ(total, totals[k]);
      EXPECT_GE(percent, last_percent);
      EXPECT_GE(done, last_done);
      EXPECT_EQ(percent == 100, i + 1 == all.size());
      last_percent = percent;
      last_done = done;
      phases += std::string(phase) + " ";
    }
    EXPECT_EQ(all.back(),
              format("done   %u of %u bytes 100%%", totals[k], totals[k]));
    EXPECT_NE(phases.find("read "), std::string::npos) << phases;
    EXPECT_NE(phases.find("erase "), std::string::npos) << phases;
    EXPECT_NE(phases.find("verify "), std::string::npos) << phases;
    // An erase-only range holds nothing to write.
    EXPECT_EQ(phases.find("write ") != std::string::npos, c.writes[k])
        << phases;
  }
}

// The mixed table's entries: 0x2800 bytes across mtd0 and mtd1, an
// erase-only range of 0x2000 in mtd1 and 0x1234 bytes in mtd2. An
// erase-only range of 0x4000 across mtd0 and mtd1 whose first block is
// erased already: its count goes on from the first piece's range.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    SealedProgress,
    ::testing::Values(progress_case{"sealed",
                                    start_flash::partly,
                                    {0x2800, 0x2000, 0x1234},
                                    {true, false, true}},
                      progress_case{"sealed_erase_only",
                                    start_flash::half_erased,
                                    {0x4000},
                                    {false}}),
    [](const auto& param) { return std::string(param.param.updater); });

// The file bytes a 64-bit executable's loadable segments need, and where
// its last one (the table's) starts.
void loaded_extent(const std::string& file, uint64_t* needed, uint64_t* last) {
  Elf64_Ehdr eh;
  ASSERT_GE(file.size(), sizeof eh);
  std::memcpy(&eh, file.data(), sizeof eh);
  *needed = *last = 0;
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    ASSERT_LE(eh.e_phoff + (i + 1) * sizeof ph, file.size());
    std::memcpy(&ph, file.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD && ph.p_offset + ph.p_filesz > *needed) {
      *needed = ph.p_offset + ph.p_filesz;
      *last = ph.p_offset;
    }
  }
}

// A copy of the program cut short in transit loses table bytes first (the
// table is the last thing loaded from the file) and refuses itself before
// the table is read: sealed or plain, no device is opened.
TEST_F(SealedRun, ProgramCutShortIsRefusedBeforeAnyDevice) {
  const std::vector<unsigned char> before = flash_before(start_flash::old);
  for (const char* name : {"sealed", "basic"}) {
    std::string program;
    ASSERT_TRUE(read_file_text(updater_file(name), &program));
    uint64_t needed = 0, last = 0;
    ASSERT_NO_FATAL_FAILURE(loaded_extent(program, &needed, &last));
    ASSERT_GT(needed, last + 0x1000);
    for (uint64_t size : {needed - 1, (needed + last) / 2, last}) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(size));
      const std::string cut_path = dir_.file("fwupdate_cut");
      std::ofstream(cut_path, std::ios::binary | std::ios::trunc)
          .write(program.data(), static_cast<std::streamsize>(size));
      ASSERT_EQ(chmod(cut_path.c_str(), 0755), 0);
      sim_setup setup;
      setup.updater = cut_path;
      setup.dir = dir_.path();
      setup.layout = kSmall;
      sim_run run;
      std::string error;
      ASSERT_TRUE(sim_run_updater(setup, before, "", &run, &error)) << error;
      EXPECT_EQ(run.exit_status, 255);
      EXPECT_EQ(run.out,
                format("Image table refused: this program's file is 0x%08llx "
                       "bytes, cut short of the 0x%08llx it was built with.\n"
                       "fwupdate end!\n",
                       static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(needed)));
      EXPECT_EQ(run.log, "");
      EXPECT_TRUE(run.flash == before);
    }
  }
}

// Every device the update touches is opened for writing and asked its
// geometry before the first erase: a device that cannot be opened, a
// read-only partition (the kernel refuses to open it for writing, or its
// flags say so), a device with no usable answer, or one whose geometry is
// not what /proc/mtd lists, refuses the table with that device's line and
// status, and nothing is erased. Each lies past a device the run would
// otherwise have erased first.
TEST_F(SealedRun, DeviceThatCannotTakeTheUpdateIsRefusedBeforeAnyErase) {
  const struct {
    const char* name;
    std::vector<std::string> options;  // of mtd0, mtd1, mtd2
    layout devices;                    // what the devices answer
    const char* faults;
    int exit_status;
    const char* line;
  } cases[] = {
      {"read_only", {"", "", "ro"}, kSmall, "", 255, "Open '/dev/mtd2' error."},
      {"flags_read_only",
       {"", "flags=0x800"},
       kSmall,
       "",
       255,
       "Open '/dev/mtd1' error."},
      {"cannot_open",
       {},
       kSmall,
       "open #3 fail EACCES\n",
       255,
       "Open '/dev/mtd2' error."},
      {"no_erase_size",
       {},
       kSmall,
       "getinfo #2 erasesize0\n",
       254,
       "'/dev/mtd1' isn't a MTD Flash device"},
      {"other_erase_size",
       {},
       {{0x4000, 0x1000}, {0x8000, 0x1000}, {0x4000, 0x2000}},
       "",
       255,
       "Image table refused: /dev/mtd2 size 0x00004000 erase size "
       "0x00002000 on this device."},
      {"other_size",
       {},
       {{0x4000, 0x1000}, {0x8000, 0x1000}, {0x2000, 0x1000}},
       "",
       255,
       "Image table refused: /dev/mtd2 size 0x00002000 erase size "
       "0x00001000 on this device."},
  };
  const std::vector<unsigned char> before = flash_before(start_flash::old);
  const sim_run alone = run_updater("sealed", before, "");
  ASSERT_EQ(alone.exit_status, 0) << alone.out;
  const size_t first_entry = alone.out.find("index:0\n");
  ASSERT_NE(first_entry, std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_setup setup;
    setup.updater = updater_file("sealed");
    setup.dir = dir_.path();
    setup.layout = c.devices;
    setup.listing = kSimListingGiven;
    setup.proc_mtd = sim_proc_mtd_text(kSmall);
    setup.device_options = c.options;
    std::vector<unsigned char> flash = before;
    flash.resize(static_cast<size_t>(sim_flash_length(c.devices)));
    sim_run run;
    std::string error;
    ASSERT_TRUE(sim_run_updater(setup, flash, c.faults, &run, &error)) << error;
    EXPECT_EQ(run.exit_status, c.exit_status);
    EXPECT_EQ(run.out,
              alone.out.substr(0, first_entry) + c.line + "\nfwupdate end!\n");
    EXPECT_EQ(sim_flash_changes(run), std::vector<std::string>{}) << run.log;
    EXPECT_TRUE(run.flash == flash);
    // --check makes the same device check, with the same line and status.
    setup.args = {"--check"};
    sim_run check;
    ASSERT_TRUE(sim_run_updater(setup, flash, c.faults, &check, &error))
        << error;
    EXPECT_EQ(check.exit_status, run.exit_status);
    EXPECT_EQ(check.out, run.out);
    EXPECT_EQ(sim_flash_changes(check), std::vector<std::string>{})
        << check.log;
    EXPECT_TRUE(check.flash == flash);
  }
}

// Only the partitions an entry's range holds a byte of are opened before
// the first erase: an entry that is exactly mtd1 ([0x4000, 0xc000)) starts
// where mtd0 ends and ends where mtd2 starts, and neither of them, here
// read-only (opening them for writing fails), is opened.
TEST_F(SealedRun, PartitionsBesideTheEntriesAreNotOpened) {
  const std::vector<unsigned char> before = flash_before(start_flash::old);
  sim_setup setup;
  setup.updater = updater_file("sealed_long_run");
  setup.dir = dir_.path();
  setup.layout = kSmall;
  setup.device_options = {"ro", "", "ro"};
  sim_run run;
  std::string error;
  ASSERT_TRUE(sim_run_updater(setup, before, "", &run, &error)) << error;
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_FALSE(run.ops.empty());
  for (const sim_op_line& op : run.ops)
    EXPECT_EQ(op.path, "/dev/mtd1") << op.text;
}

}  // namespace
