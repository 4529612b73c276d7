// The reference updater on a layout where entries cross partition
// boundaries, against the simulated flash: first one clean run, whose
// device calls and flash are checked against the expected cut; then a
// failure at every device operation in turn; then a power cut after every
// operation followed by a fresh run from the start.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_text.h"
#include "flash_model.h"
#include "noise_bytes.h"
#include "sim_runner.h"
#include "temp_dir.h"

namespace {

// Erase sizes differ between partitions so that each piece's alignment
// and erase rounding are its own.
const std::vector<sim_layout_partition> kLayout = {
    {0x100000, 0x1000},   // mtd0 0x000000..0x100000
    {0x200000, 0x20000},  // mtd1 0x100000..0x300000
    {0x400000, 0x1000},   // mtd2 0x300000..0x700000
    {0x380000, 0x10000},  // mtd3 0x700000..0xa80000
};
constexpr uint32_t kFlashSize = 0xa80000;

// One device call of the reference table on kLayout, worked out by hand:
// the kernel entry (index 40) is cut into three pieces over mtd0, mtd1 and
// mtd2, the file-system entry (index 60) into two over mtd2 and mtd3.
struct expected_piece {
  int entry_index;  // the driver's index:%d
  int mtd;
  uint32_t start_off, end_off;  // partition-relative
  uint32_t data_off, len;       // payload-relative data
  uint32_t erase_len;           // len rounded up to the erase size
};
const expected_piece kPieces[] = {
    {0, 0, 0x01000, 0x002000, 0x005e44, 0x001000, 0x001000},
    {20, 0, 0x80000, 0x0c0000, 0x006e44, 0x000444, 0x001000},
    {40, 0, 0xc0000, 0x100000, 0x007288, 0x040000, 0x040000},
    {40, 1, 0x00000, 0x200000, 0x047288, 0x200000, 0x200000},
    {40, 2, 0x00000, 0x0c0000, 0x247288, 0x0a5774, 0x0a6000},
    {60, 2, 0xc0000, 0x400000, 0x2ec9fc, 0x340000, 0x340000},
    {60, 3, 0x00000, 0x340000, 0x62c9fc, 0x1c9070, 0x1d0000},
};
constexpr size_t kPieceCount = sizeof kPieces / sizeof kPieces[0];
const char* const kPieceOps[] = {"open", "getinfo", "erase",
                                 "seek", "write",   "close"};
constexpr size_t kOpsPerPiece = 6;
constexpr int kCutExitStatus = 99;  // the interposer's exit after a cut

uint32_t partition_start(int mtd) {
  uint32_t start = 0;
  for (int n = 0; n < mtd; ++n)
    start += kLayout[static_cast<size_t>(n)].size;
  return start;
}

std::string dev_path(int mtd) {
  return "/dev/mtd" + std::to_string(mtd);
}

std::string hex8(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Bytes in [begin, end) that differ between a and b.
uint64_t count_differing(const unsigned char* a,
                         const unsigned char* b,
                         size_t begin,
                         size_t end) {
  if (begin >= end || std::memcmp(a + begin, b + begin, end - begin) == 0)
    return 0;
  uint64_t n = 0;
  for (size_t i = begin; i < end; ++i)
    n += a[i] != b[i];
  return n;
}

struct fault_point {
  size_t op;            // 0-based index in the clean run's operations
  std::string kind;     // the operation's kind
  std::string fault;    // the faults file's action, e.g. "fail", "short 0x100"
  std::string message;  // the line the updater must print
  int exit_status;
};

class FaultMatrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new temp_dir;
    setup_ = new sim_setup;
    setup_->updater = FWUPDATE_BIN;
    setup_->dir = scratch_->path();
    setup_->layout = kLayout;
    ASSERT_FALSE(setup_->dir.empty());
    std::string table;
    ASSERT_TRUE(read_file_text(REFERENCE_TABLE, &table)) << REFERENCE_TABLE;
    payload_ = new std::string(table.substr(512));
    pre_ = new std::vector<unsigned char>(noise_bytes(kFlashSize, 0x9e3779b9));
    clean_ = new sim_run;
    std::string error;
    ASSERT_TRUE(sim_run_updater(*setup_, *pre_, "", clean_, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete scratch_;
    delete setup_;
    delete payload_;
    delete pre_;
    delete clean_;
  }

  // The stretch of flash a piece may change.
  static uint32_t piece_begin(size_t i) {
    return partition_start(kPieces[i].mtd) + kPieces[i].start_off;
  }
  static uint32_t piece_end(size_t i) {
    return partition_start(kPieces[i].mtd) + kPieces[i].end_off;
  }

  // Bytes that differ from the flash before the run outside the ranges of
  // pieces 0..last_piece; each piece before last_piece must hold what the
  // clean run left there.
  static uint64_t check_flash(const std::vector<unsigned char>& flash,
                              size_t last_piece) {
    EXPECT_EQ(flash.size(), pre_->size());
    if (flash.size() != pre_->size())
      return flash.size();
    // The pieces lie in ascending flash order and do not overlap.
    uint64_t outside = 0;
    size_t gap_begin = 0;
    for (size_t i = 0; i <= kPieceCount; ++i) {
      const bool reached = i <= last_piece && i < kPieceCount;
      const size_t gap_end = reached ? piece_begin(i) : flash.size();
      outside +=
          count_differing(flash.data(), pre_->data(), gap_begin, gap_end);
      if (!reached)
        break;
      gap_begin = piece_end(i);
    }
    for (size_t i = 0; i < last_piece && i < kPieceCount; ++i)
      EXPECT_EQ(0, std::memcmp(flash.data() + piece_begin(i),
                               clean_->flash.data() + piece_begin(i),
                               piece_end(i) - piece_begin(i)))
          << "piece " << i << " is not as the clean run left it";
    return outside;
  }

  // Standard output up to and including the report of the entry whose
  // piece failed, as the clean run printed it.
  static std::string out_through_entry(int entry_index) {
    const std::string next = "index:" + std::to_string(entry_index + 20) + "\n";
    size_t end = clean_->out.find(next);
    if (end == std::string::npos)
      end = clean_->out.find("fwupdate end!\n");
    return clean_->out.substr(0, end);
  }

  static temp_dir* scratch_;
  static sim_setup* setup_;
  static std::string* payload_;
  static std::vector<unsigned char>* pre_;
  static sim_run* clean_;
};

temp_dir* FaultMatrix::scratch_ = nullptr;
sim_setup* FaultMatrix::setup_ = nullptr;
std::string* FaultMatrix::payload_ = nullptr;
std::vector<unsigned char>* FaultMatrix::pre_ = nullptr;
sim_run* FaultMatrix::clean_ = nullptr;

TEST_F(FaultMatrix, CleanRunMakesTheExpectedCallsAndFlash) {
  EXPECT_EQ(clean_->exit_status, 0) << clean_->out << clean_->err;
  EXPECT_EQ(clean_->log.find("MISMATCH"), std::string::npos) << clean_->log;
  EXPECT_EQ(clean_->log.find("VIOLATION"), std::string::npos) << clean_->log;
  ASSERT_EQ(clean_->ops.size(), kPieceCount * kOpsPerPiece) << clean_->log;

  std::vector<unsigned char> expected = *pre_;
  for (size_t i = 0; i < kPieceCount; ++i) {
    const expected_piece& p = kPieces[i];
    SCOPED_TRACE("piece " + std::to_string(i));
    for (size_t k = 0; k < kOpsPerPiece; ++k) {
      const sim_op_line& op = clean_->ops[i * kOpsPerPiece + k];
      EXPECT_EQ(op.kind, kPieceOps[k]) << op.text;
      EXPECT_EQ(op.path, dev_path(p.mtd)) << op.text;
    }
    const std::string erase = clean_->ops[i * kOpsPerPiece + 2].text;
    EXPECT_NE(erase.find("start=" + hex8(p.start_off) +
                         " len=" + hex8(p.erase_len) + " -> 0"),
              std::string::npos)
        << erase;
    const std::string write = clean_->ops[i * kOpsPerPiece + 4].text;
    EXPECT_NE(write.find("pos=" + hex8(p.start_off) + " len=" + hex8(p.len) +
                         " -> " + std::to_string(p.len)),
              std::string::npos)
        << write;

    const uint32_t base = partition_start(p.mtd) + p.start_off;
    std::memset(expected.data() + base, 0xff, p.erase_len);
    std::memcpy(expected.data() + base, payload_->data() + p.data_off, p.len);
  }
  EXPECT_TRUE(clean_->flash == expected)
      << "the clean run's flash differs from the table's data on the layout";
  const std::string tail = "fwupdate end!\n";
  EXPECT_EQ(clean_->out.substr(clean_->out.size() - tail.size()), tail);
}

// The hand-worked pieces and the expected-flash oracle are two witnesses
// of the same run: they must agree piece for piece, and the oracle's
// flash must be the clean run's.
TEST_F(FaultMatrix, HandWorkedPiecesAgreeWithTheOracle) {
  model_table table;
  ASSERT_TRUE(model_read_table(REFERENCE_TABLE, &table));
  const std::vector<model_piece> pieces = model_pieces(table, kLayout);
  ASSERT_EQ(pieces.size(), kPieceCount);
  std::vector<unsigned char> flash = *pre_;
  for (size_t i = 0; i < kPieceCount; ++i) {
    SCOPED_TRACE("piece " + std::to_string(i));
    const expected_piece& want = kPieces[i];
    const model_piece& got = pieces[i];
    EXPECT_EQ(got.partition, static_cast<size_t>(want.mtd));
    EXPECT_EQ(got.start_off, want.start_off);
    EXPECT_EQ(got.end_off, want.end_off);
    EXPECT_EQ(got.data_off, want.data_off);
    EXPECT_EQ(got.len, want.len);
    EXPECT_FALSE(got.erase_only);
    EXPECT_TRUE(model_piece_aligned(got, kLayout[got.partition].erasesize));
    EXPECT_EQ(model_erase_length(got, kLayout[got.partition].erasesize),
              want.erase_len);
    model_apply(got, table, kLayout, &flash);
  }
  EXPECT_TRUE(clean_->flash == flash)
      << "the clean run's flash differs from the oracle's";
}

// The sweeps below run once per piece, each over the six operations of
// that piece's device call, so that the pieces can run side by side.
class FaultMatrixSweep : public FaultMatrix,
                         public ::testing::WithParamInterface<size_t> {
 protected:
  // The clean run's operations of this piece: [first_op(), end_op()).
  static size_t first_op() { return GetParam() * kOpsPerPiece; }
  static size_t end_op() { return first_op() + kOpsPerPiece; }
};

// Every open, geometry request, erase, seek and write of the clean run
// fails in turn, each in every way it can; a write also transfers short.
TEST_P(FaultMatrixSweep, EveryDeviceOperationFailsCleanly) {
  ASSERT_EQ(clean_->ops.size(), kPieceCount * kOpsPerPiece);
  std::vector<fault_point> points;
  for (size_t op = first_op(); op < end_op(); ++op) {
    const expected_piece& p = kPieces[op / kOpsPerPiece];
    const std::string dev = dev_path(p.mtd);
    const std::string& kind = clean_->ops[op].kind;
    const std::string write_error = "write error at " + hex8(p.start_off) +
                                    " on " + dev + ", write returned ";
    const std::string rw_size = ", rw_size= " + std::to_string(p.len);
    if (kind == "open") {
      points.push_back({op, kind, "fail", "Open '" + dev + "' error.", 255});
      points.push_back(
          {op, kind, "fail EACCES", "Open '" + dev + "' error.", 255});
    } else if (kind == "getinfo") {
      const std::string not_mtd = "'" + dev + "' isn't a MTD Flash device";
      points.push_back({op, kind, "fail", not_mtd, 254});
      points.push_back({op, kind, "erasesize0", not_mtd, 254});
    } else if (kind == "erase") {
      points.push_back({op, kind, "fail",
                        "erase error at " + hex8(p.start_off) + " on " + dev,
                        252});
    } else if (kind == "seek") {
      points.push_back({op, kind, "fail", write_error + "-1" + rw_size, 250});
    } else if (kind == "write") {
      points.push_back({op, kind, "fail", write_error + "-1" + rw_size, 250});
      points.push_back({op, kind, "short 0", write_error + "0" + rw_size, 250});
      const uint32_t half = p.len / 2;
      points.push_back({op, kind, "short " + std::to_string(half),
                        write_error + std::to_string(half) + rw_size, 250});
      points.push_back({op, kind, "short " + std::to_string(p.len - 1),
                        write_error + std::to_string(p.len - 1) + rw_size,
                        250});
    }
  }

  uint64_t outside_total = 0;
  for (const fault_point& point : points) {
    const size_t piece = point.op / kOpsPerPiece;
    const std::string faults = point.kind + " @" +
                               std::to_string(point.op + 1) + " " +
                               point.fault + "\n";
    SCOPED_TRACE("fault: " + faults);
    sim_run run;
    std::string error;
    ASSERT_TRUE(sim_run_updater(*setup_, *pre_, faults, &run, &error)) << error;

    EXPECT_EQ(run.exit_status, point.exit_status) << run.err;
    EXPECT_EQ(run.out, out_through_entry(kPieces[piece].entry_index) +
                           point.message + "\nfwupdate end!\n");
    EXPECT_EQ(run.log.find("MISMATCH"), std::string::npos) << run.log;

    // The same calls as the clean run up to the failing one; after it
    // only the close of the device it failed on, if it was open.
    ASSERT_GT(run.ops.size(), point.op) << run.log;
    for (size_t k = 0; k < point.op; ++k)
      EXPECT_EQ(run.ops[k].text, clean_->ops[k].text);
    const sim_op_line& failed = run.ops[point.op];
    EXPECT_EQ(failed.kind, point.kind) << failed.text;
    EXPECT_NE(failed.result, clean_->ops[point.op].result) << failed.text;
    const size_t after = point.kind == "open" ? 0 : 1;
    ASSERT_EQ(run.ops.size(), point.op + 1 + after) << run.log;
    if (after) {
      EXPECT_EQ(run.ops.back().text, "close " + failed.path + " -> 0");
    }

    const uint64_t outside = check_flash(run.flash, piece);
    EXPECT_EQ(outside, 0u);
    outside_total += outside;
  }
  std::printf(
      "piece %zu: fault points tried: %zu over %zu device operations; "
      "bytes changed outside the reached ranges: %llu\n",
      GetParam(), points.size(), kOpsPerPiece,
      static_cast<unsigned long long>(outside_total));
}

// A power cut after every operation of the clean run, and in the middle of
// every write (half the data transferred), then a new run from the start
// on what the flash kept: the result must be the clean run's.
TEST_P(FaultMatrixSweep, RunAfterAnyPowerCutEndsLikeACleanRun) {
  ASSERT_EQ(clean_->ops.size(), kPieceCount * kOpsPerPiece);
  struct cut_point {
    size_t op;  // 1-based: the cut comes after this operation
    std::string faults;
  };
  std::vector<cut_point> points;
  for (size_t k = first_op() + 1; k <= end_op(); ++k) {
    const std::string cut = "any @" + std::to_string(k) + " cut\n";
    points.push_back({k, cut});
    if (clean_->ops[k - 1].kind == "write") {
      const uint32_t half = kPieces[(k - 1) / kOpsPerPiece].len / 2;
      points.push_back({k, "write @" + std::to_string(k) + " short " +
                               std::to_string(half) + "\n" + cut});
    }
  }

  uint64_t outside_total = 0;
  size_t mismatching = 0;
  for (const cut_point& point : points) {
    SCOPED_TRACE("faults: " + point.faults);
    sim_run cut;
    std::string error;
    ASSERT_TRUE(sim_run_updater(*setup_, *pre_, point.faults, &cut, &error))
        << error;
    EXPECT_EQ(cut.exit_status, kCutExitStatus) << cut.err;
    EXPECT_NE(cut.log.find("CUT after operation " + std::to_string(point.op)),
              std::string::npos)
        << cut.log;
    EXPECT_EQ(cut.ops.size(), point.op) << cut.log;
    const uint64_t outside =
        check_flash(cut.flash, (point.op - 1) / kOpsPerPiece);
    EXPECT_EQ(outside, 0u);
    outside_total += outside;

    sim_run again;
    ASSERT_TRUE(sim_run_updater(*setup_, cut.flash, "", &again, &error))
        << error;
    EXPECT_EQ(again.exit_status, 0) << again.out << again.err;
    EXPECT_EQ(again.out, clean_->out);
    EXPECT_EQ(again.log.find("VIOLATION"), std::string::npos) << again.log;
    ASSERT_EQ(again.flash.size(), clean_->flash.size());
    const uint64_t differing = count_differing(
        again.flash.data(), clean_->flash.data(), 0, again.flash.size());
    EXPECT_EQ(differing, 0u) << "bytes that differ from the uninterrupted run";
    mismatching += differing != 0;
  }
  std::printf(
      "piece %zu: cut points tried: %zu (%zu after an operation, %zu in "
      "the middle of a write); re-runs differing from the uninterrupted "
      "run: %zu; bytes changed outside the reached ranges by the cut "
      "runs: %llu\n",
      GetParam(), points.size(), kOpsPerPiece, points.size() - kOpsPerPiece,
      mismatching, static_cast<unsigned long long>(outside_total));
}

// Test names such as piece4_mtd2: the piece's place in the run and its
// device.
INSTANTIATE_TEST_SUITE_P(ByPiece,
                         FaultMatrixSweep,
                         ::testing::Range<size_t>(0, kPieceCount),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                           return "piece" + std::to_string(param.param) +
                                  "_mtd" +
                                  std::to_string(kPieces[param.param].mtd);
                         });

}  // namespace
