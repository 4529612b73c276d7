// The updater's arguments on the simulated flash: --help, --version and a
// refused argument take no step of a run (no device, no /proc/mtd, no
// /proc/cmdline); --check makes the run's checks, prints its plan and
// changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_runner.h"
#include "temp_dir.h"

namespace {

// 16, 32 and 16 KiB with 4 KiB blocks, as the test tables expect.
const std::vector<sim_layout_partition> kSmall = {{0x4000, 0x1000},
                                                  {0x8000, 0x1000},
                                                  {0x4000, 0x1000}};

const char kUsage[] = "Usage: fwupdate [--check | --help | --version]\n";
const char kOptionsEnd[] = "No option: update the flash.\n";

class RunArgs : public ::testing::Test {
 protected:
  sim_run run(const std::string& name,
              const std::vector<std::string>& args,
              const std::vector<unsigned char>& flash,
              int listing = kSimListingOfLayout) {
    sim_setup setup;
    setup.updater = std::string(E2E_BIN_DIR) + "/fwupdate_" + name;
    setup.dir = dir_.path();
    setup.layout = kSmall;
    setup.listing = listing;
    setup.args = args;
    sim_run r;
    std::string error;
    EXPECT_TRUE(sim_run_updater(setup, flash, "", &r, &error)) << error;
    return r;
  }
  std::vector<unsigned char> erased() const {
    return std::vector<unsigned char>(0x10000, 0xff);
  }
  temp_dir dir_;
};

bool has_line(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

std::vector<std::string> erases_and_writes(const sim_run& r) {
  std::vector<std::string> out;
  for (const sim_op_line& op : r.ops)
    if (op.kind == "erase" || op.kind == "write")
      out.push_back(op.text);
  return out;
}

// Without /proc/mtd or /proc/cmdline, on a plain, a sealed and bound, and
// an A/B updater: what each argument prints and its status, with no
// device call.
TEST_F(RunArgs, NoRunForHelpVersionOrARefusedArgument) {
  const std::string refused = "' refused: see fwupdate --help.\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole output, or with --help its start
  } cases[] = {
      {{"--version"}, 0, "fwupdate " FWUPDATE_VERSION "\n"},
      {{"--version", "--"}, 0, "fwupdate " FWUPDATE_VERSION "\n"},
      {{"--help"}, 0, kUsage + std::string("fwupdate " FWUPDATE_VERSION "\n")},
      {{"--dry-run"}, 2, "Argument '--dry-run" + refused},
      {{"--check=yes"}, 2, "Argument '--check=yes" + refused},
      {{"-h"}, 2, "Argument '-h" + refused},
      {{""}, 2, "Argument '" + refused},
      {{"--check", "--help"}, 2, "Argument '--help" + refused},
      {{"--help", "--help"}, 2, "Argument '--help" + refused},
      {{"--", "--help"}, 2, "Argument '--help" + refused},
      {{"--", "--"}, 2, "Argument '--" + refused},
      {{"--check", "--", "x"}, 2, "Argument 'x" + refused},
      {{"\x1b[2J'"}, 2, "Argument '\\x1b[2J'" + refused},
  };
  for (const char* name : {"mix", "bound", "ab"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.args[0]);
      const sim_run r = run(name, c.args, erased(), kSimListingMissing);
      EXPECT_EQ(r.exit_status, c.status);
      if (c.args[0] == "--help")
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
      else
        EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.log, "");
      EXPECT_EQ(r.out.find("/proc/mtd"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("fwslot"), std::string::npos) << r.out;
    }
  }
}

// --help tells what the program carries: the digest the run checks, the
// binding and slots as recorded, every entry; then the options. A damaged
// copy says what the run would refuse.
TEST_F(RunArgs, HelpTellsWhatTheProgramCarries) {
  const sim_run sealed_run = run("sealed", {}, erased());
  ASSERT_EQ(sealed_run.exit_status, 0) << sealed_run.out;
  const size_t seal = sealed_run.out.find("image table seal checked");
  ASSERT_NE(seal, std::string::npos);
  const std::string seal_line =
      sealed_run.out.substr(seal, sealed_run.out.find('\n', seal) - seal);

  const std::string entries =
      "index:0 0x00002000..0x00005fff size:0x00002800\n"
      "index:20 0x00006000..0x00007fff size:0x00000000\n"
      "index:40 0x0000c000..0x0000ffff size:0x00001234\n";
  const struct {
    const char* name;
    std::vector<std::string> lines;
  } cases[] = {
      {"mix",
       {"image table size:0x0000003c"
        "\n" +
        entries}},
      {"sealed",
       {"image table size:0x0000003c\n" + seal_line +
        "\nverify on, skip-unchanged on\n" + entries}},
      {"sealed_flags_off", {"verify off, skip-unchanged off\n" + entries}},
      {"bound",
       {"bound to compatible \"acme,board-2\"\n",
        "bound to mtd2: 00004000 00001000 \"rootfs\"\n" + entries}},
      {"ab", {"slots a, b; environment copies 0x", " slot b\n"}},
      {"ab_release5", {"counter\nrelease 5, downgrade off\nindex:0 "}},
      {"ab_release3_downgrade", {"counter\nrelease 3, downgrade on\nindex:0 "}},
      {"damaged_data",
       {"image table size:0x0000003c\nImage table refused: the seal's "
        "digest does not match the table and payload.\n  --check"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sim_run r = run(c.name, {"--help"}, erased(), kSimListingMissing);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
    for (const std::string& part : c.lines)
      EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - sizeof kOptionsEnd + 1), kOptionsEnd);
    EXPECT_EQ(r.log, "");
  }
}

// `--` alone is a run without arguments, byte for byte.
TEST_F(RunArgs, EndOfOptionsAloneIsTheRun) {
  for (const char* name : {"mix", "sealed"}) {
    SCOPED_TRACE(name);
    const sim_run plain = run(name, {}, erased());
    const sim_run ended = run(name, {"--"}, erased());
    EXPECT_EQ(plain.exit_status, 0) << plain.out;
    EXPECT_EQ(ended.exit_status, plain.exit_status);
    EXPECT_EQ(ended.out, plain.out);
    EXPECT_EQ(ended.log, plain.log);
    EXPECT_TRUE(ended.flash == plain.flash);
  }
}

// A check that goes ahead: every piece, whether a skip-unchanged table's
// piece holds its data already, and nothing erased or written; after the
// run, the same check finds every piece in place.
TEST_F(RunArgs, CheckPrintsThePlanAndChangesNothing) {
  const std::string passed =
      "Check passed: nothing was erased or written.\nfwupdate end!\n";
  const std::string all_to_do =
      "index:0 /dev/mtd0 0x00002000..0x00003fff: to be written\n"
      "index:0 /dev/mtd1 0x00000000..0x00001fff: to be written\n"
      "index:20 /dev/mtd1 0x00002000..0x00003fff: to be erased\n"
      "index:40 /dev/mtd2 0x00000000..0x00003fff: to be written\n";
  const std::string on_erased =
      "index:0 /dev/mtd0 0x00002000..0x00003fff: to be written\n"
      "index:0 /dev/mtd1 0x00000000..0x00001fff: to be written\n"
      "index:20 /dev/mtd1 0x00002000..0x00003fff: holds its data\n"
      "index:40 /dev/mtd2 0x00000000..0x00003fff: to be written\n";
  const std::string in_place =
      "index:0 /dev/mtd0 0x00002000..0x00003fff: holds its data\n"
      "index:0 /dev/mtd1 0x00000000..0x00001fff: holds its data\n"
      "index:20 /dev/mtd1 0x00002000..0x00003fff: holds its data\n"
      "index:40 /dev/mtd2 0x00000000..0x00003fff: holds its data\n";
  const struct {
    const char* name;
    std::string before;  // the plan on erased flash
    std::string after;   // once the run has placed the update
  } cases[] = {
      {"mix", all_to_do, all_to_do},
      {"sealed", on_erased, in_place},
      {"sealed_verify_only", all_to_do, all_to_do},
      {"sealed_skip_only", on_erased, in_place},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sim_run check = run(c.name, {"--check"}, erased());
    EXPECT_EQ(check.exit_status, 0) << check.out;
    EXPECT_NE(check.out.find(c.before + passed), std::string::npos)
        << check.out;
    EXPECT_EQ(erases_and_writes(check), std::vector<std::string>{})
        << check.log;
    EXPECT_TRUE(check.flash == erased());
    const sim_run placed = run(c.name, {}, erased());
    ASSERT_EQ(placed.exit_status, 0) << placed.out;
    const sim_run again = run(c.name, {"--check"}, placed.flash);
    EXPECT_EQ(again.exit_status, 0) << again.out;
    EXPECT_NE(again.out.find(c.after + passed), std::string::npos) << again.out;
    EXPECT_EQ(erases_and_writes(again), std::vector<std::string>{})
        << again.log;
    EXPECT_TRUE(again.flash == placed.flash);
  }
}

// A plain table's check holds it to the sealed run's plan: a listing the
// table does not fit is refused before any device, where the run itself
// would have erased up to the entry that does not fit.
TEST_F(RunArgs, PlainCheckHoldsTheTableToTheListing) {
  sim_setup setup;
  setup.updater = std::string(E2E_BIN_DIR) + "/fwupdate_mix";
  setup.dir = dir_.path();
  setup.layout = {{0x4000, 0x1000}, {0x8000, 0x1000}};
  setup.args = {"--check"};
  sim_run r;
  std::string error;
  ASSERT_TRUE(sim_run_updater(setup, erased(), "", &r, &error)) << error;
  EXPECT_EQ(r.exit_status, 255) << r.out;
  EXPECT_TRUE(has_line(r.out, "fwupdate end!")) << r.out;
  EXPECT_EQ(r.out.find("Check passed"), std::string::npos) << r.out;
  EXPECT_EQ(r.log, "");
}

}  // namespace
