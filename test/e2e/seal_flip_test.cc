// One flipped bit in a built updater's file, at every bit of its seal
// record (image_seal_record, outside the table) and of its 512-byte table
// area: each copy runs on the simulated flash and must either be refused
// before any device is opened, or make exactly the run of the unflipped
// program (a bit the run never reads). Never a run of bytes it has not
// checked. The sealed, bound updater and a plain one are swept; the build
// step that writes the record is checked on its own.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "elf_section.h"
#include "file_text.h"
#include "noise_bytes.h"
#include "sim_runner.h"
#include "temp_dir.h"
#include "text_format.h"

namespace {

constexpr size_t kRecordBytes = 52;
constexpr size_t kTableArea = 512;
constexpr size_t kTrailer = 460;

// bound_proc_mtd.txt's four partitions; the bound table records mtd0..mtd2.
const std::vector<sim_layout_partition> kLayout = {{0x4000, 0x1000},
                                                   {0x8000, 0x1000},
                                                   {0x4000, 0x1000},
                                                   {0x4000, 0x1000}};

// Where a program file holds the bytes of a defined symbol: the symbol
// table's value, placed through its section's header. 0 if not found.
size_t elf_symbol_offset(const std::string& file, const char* name) {
  const auto* data = reinterpret_cast<const unsigned char*>(file.data());
  Elf64_Ehdr eh;
  if (file.size() < sizeof eh)
    return 0;
  std::memcpy(&eh, data, sizeof eh);
  const auto section = [&](size_t i, Elf64_Shdr* sh) {
    const size_t at = eh.e_shoff + i * sizeof *sh;
    if (i >= eh.e_shnum || at + sizeof *sh > file.size())
      return false;
    std::memcpy(sh, data + at, sizeof *sh);
    return sh->sh_offset <= file.size() &&
           (sh->sh_type == SHT_NOBITS ||
            sh->sh_size <= file.size() - sh->sh_offset);
  };
  for (size_t s = 0; s < eh.e_shnum; ++s) {
    Elf64_Shdr symtab, strtab;
    if (!section(s, &symtab) || symtab.sh_type != SHT_SYMTAB ||
        !section(symtab.sh_link, &strtab))
      continue;
    for (size_t at = 0; at + sizeof(Elf64_Sym) <= symtab.sh_size;
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, data + symtab.sh_offset + at, sizeof sym);
      Elf64_Shdr home;
      if (sym.st_name >= strtab.sh_size ||
          file.compare(strtab.sh_offset + sym.st_name, std::strlen(name) + 1,
                       name, std::strlen(name) + 1) != 0 ||
          !section(sym.st_shndx, &home) || home.sh_type == SHT_NOBITS ||
          sym.st_value < home.sh_addr ||
          sym.st_value - home.sh_addr + sym.st_size > home.sh_size)
        continue;
      return home.sh_offset + (sym.st_value - home.sh_addr);
    }
  }
  return 0;
}

// A built updater, a copy of it to flip bits in, and its unflipped run.
struct flip_program {
  std::string copy;
  size_t record_at = 0;  // file offsets
  size_t table_at = 0;
  std::vector<unsigned char> trailer_bytes;
  sim_setup setup;
  sim_run clean;
};

// What a flipped copy did.
struct flip_counts {
  size_t flips = 0, refused = 0, same_run = 0;
};

std::vector<unsigned char> flash_before() {
  return noise_bytes(sim_flash_length(kLayout), 0x5eed0022);
}

// A flip in the record (bit < 416) or in the table area, as a file offset
// and a mask.
struct flip_point {
  size_t at;
  unsigned char mask;
};

flip_point record_bit(const flip_program& p, size_t bit) {
  return {p.record_at + bit / 8, static_cast<unsigned char>(1u << (bit % 8))};
}

flip_point table_bit(const flip_program& p, size_t bit) {
  return {p.table_at + bit / 8, static_cast<unsigned char>(1u << (bit % 8))};
}

bool flip_in_file(const std::string& path, flip_point f) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return false;
  unsigned char b = 0;
  bool ok = pread(fd, &b, 1, static_cast<off_t>(f.at)) == 1;
  b = static_cast<unsigned char>(b ^ f.mask);
  ok = ok && pwrite(fd, &b, 1, static_cast<off_t>(f.at)) == 1;
  return close(fd) == 0 && ok;
}

// A refusal: the table-size line (its value may be the flipped one), one
// refusal line, the closing line; status 255; no device call, the flash
// as it was.
bool refused_cleanly(const sim_run& r, const std::vector<unsigned char>& pre) {
  const std::string end = "\nfwupdate end!\n";
  if (r.exit_status != 255 || !r.log.empty() || r.flash != pre ||
      r.out.rfind("image table size:0x", 0) != 0 || r.out.size() < end.size() ||
      r.out.compare(r.out.size() - end.size(), end.size(), end) != 0)
    return false;
  const size_t second = r.out.find('\n') + 1;
  return r.out.compare(second, 21, "Image table refused: ") == 0 &&
         r.out.find('\n', second) == r.out.size() - end.size();
}

class SealFlip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new temp_dir;
    pre_ = new std::vector<unsigned char>(flash_before());
    bound_ = new flip_program;
    plain_ = new flip_program;
    ASSERT_FALSE(dir_->path().empty());
    ASSERT_NO_FATAL_FAILURE(prepare(BOUND_BIN, "bound", bound_));
    ASSERT_NO_FATAL_FAILURE(prepare(PLAIN_BIN, "plain", plain_));
    // The sealed program's record is its table's trailer; the plain one's
    // is zeros.
    EXPECT_EQ(bound_->trailer_bytes, record_of(*bound_));
    EXPECT_EQ(std::vector<unsigned char>(kRecordBytes, 0), record_of(*plain_));
    ASSERT_EQ(bound_->clean.exit_status, 0) << bound_->clean.out;
    ASSERT_NE(bound_->clean.out.find("image table binding checked: "),
              std::string::npos)
        << bound_->clean.out;
    ASSERT_EQ(plain_->clean.exit_status, 0) << plain_->clean.out;
    ASSERT_EQ(plain_->clean.out.find("seal"), std::string::npos);
  }
  static void TearDownTestSuite() {
    delete bound_;
    delete plain_;
    delete pre_;
    delete dir_;
  }

  static void prepare(const char* built, const char* name, flip_program* p) {
    std::string file;
    ASSERT_TRUE(read_file_text(built, &file)) << built;
    size_t table_size = 0;
    std::string error;
    ASSERT_EQ(
        elf_find_section(reinterpret_cast<const unsigned char*>(file.data()),
                         file.size(), ".image.table", &p->table_at, &table_size,
                         &error),
        0)
        << error;
    ASSERT_GE(table_size, kTableArea);
    p->record_at = elf_symbol_offset(file, "image_seal_record");
    ASSERT_NE(p->record_at, 0u) << built << ": no image_seal_record";
    ASSERT_TRUE(p->record_at + kRecordBytes <= p->table_at ||
                p->record_at >= p->table_at + table_size);
    p->trailer_bytes.assign(
        file.begin() + static_cast<long>(p->table_at + kTrailer),
        file.begin() + static_cast<long>(p->table_at + kTableArea));
    p->copy = dir_->write(std::string("fwupdate_") + name, file);
    ASSERT_EQ(chmod(p->copy.c_str(), 0755), 0);
    std::string listing;
    ASSERT_TRUE(read_file_text(BOUND_PROC_MTD, &listing));
    p->setup.updater = p->copy;
    p->setup.dir = dir_->path();
    p->setup.layout = kLayout;
    p->setup.listing = kSimListingGiven;
    p->setup.proc_mtd = listing;
    p->setup.dt_compatible_present = true;
    p->setup.dt_compatible = std::string("acme,board-2\0", 13);
    ASSERT_TRUE(sim_run_updater(p->setup, *pre_, "", &p->clean, &error))
        << error;
  }

  static std::vector<unsigned char> record_of(const flip_program& p) {
    std::string file;
    EXPECT_TRUE(read_file_text(p.copy, &file));
    return {file.begin() + static_cast<long>(p.record_at),
            file.begin() + static_cast<long>(p.record_at + kRecordBytes)};
  }

  // Runs the copy with each flip in turn (the bit put back afterwards);
  // every run must be refused cleanly or be the unflipped run.
  static flip_counts sweep(const flip_program& p,
                           const std::vector<flip_point>& flips) {
    flip_counts counts;
    for (const flip_point& f : flips) {
      SCOPED_TRACE(
          format("file offset 0x%zx mask 0x%02x (record +%zd, "
                 "table +%zd)",
                 f.at, f.mask, static_cast<ssize_t>(f.at - p.record_at),
                 static_cast<ssize_t>(f.at - p.table_at)));
      EXPECT_TRUE(flip_in_file(p.copy, f));
      sim_run r;
      std::string error;
      const bool ran = sim_run_updater(p.setup, *pre_, "", &r, &error);
      EXPECT_TRUE(flip_in_file(p.copy, f));
      if (!ran) {
        ADD_FAILURE() << error;
        continue;
      }
      ++counts.flips;
      if (refused_cleanly(r, *pre_)) {
        ++counts.refused;
      } else if (r.exit_status == p.clean.exit_status && r.out == p.clean.out &&
                 r.log == p.clean.log && r.flash == p.clean.flash) {
        ++counts.same_run;
      } else {
        ADD_FAILURE() << "neither refused nor the unflipped run: exit "
                      << r.exit_status << "\n"
                      << r.out << "device calls:\n"
                      << r.log;
      }
    }
    return counts;
  }

  static temp_dir* dir_;
  static std::vector<unsigned char>* pre_;
  static flip_program* bound_;
  static flip_program* plain_;
};

temp_dir* SealFlip::dir_ = nullptr;
std::vector<unsigned char>* SealFlip::pre_ = nullptr;
flip_program* SealFlip::bound_ = nullptr;
flip_program* SealFlip::plain_ = nullptr;

// The quick tier's share: every bit of the record's magic and of the
// table's own magic in the sealed program, and one bit of each part of its
// table area; the first and last bytes of the plain program's record
// magic and its table's byte 460. Every one is refused but the plain
// table's bits, which a plain run never reads.
TEST_F(SealFlip, MagicBitsOfRecordAndTable) {
  std::vector<flip_point> record, table;
  for (size_t bit = 0; bit < 8 * 8; ++bit)
    record.push_back(record_bit(*bound_, bit));
  // table_size, an entry, the fill, the binding locator, the trailer's
  // magic, version, flags, payload length and digest.
  const size_t spots[] = {0,   4,   24,  300, 444, 452, 456,
                          460, 467, 468, 472, 476, 480, 511};
  for (const size_t byte : spots)
    table.push_back(table_bit(*bound_, byte * 8 + byte % 8));
  EXPECT_EQ(sweep(*bound_, record).refused, record.size());
  EXPECT_EQ(sweep(*bound_, table).refused, table.size());

  std::vector<flip_point> plain_record, plain_trailer;
  for (size_t bit = 0; bit < 8; ++bit) {
    plain_record.push_back(record_bit(*plain_, bit));
    plain_record.push_back(record_bit(*plain_, 7 * 8 + bit));
    plain_trailer.push_back(table_bit(*plain_, kTrailer * 8 + bit));
  }
  EXPECT_EQ(sweep(*plain_, plain_record).refused, plain_record.size());
  EXPECT_EQ(sweep(*plain_, plain_trailer).same_run, plain_trailer.size());
}

// The whole sweep, in slices that ctest runs side by side: slices
// 0..kSealedSlices-1 take the sealed, bound program's 52 * 8 record bits
// and 512 * 8 table bits; the last takes the plain program's record bits
// and the bits of its table's bytes 460..511.
constexpr size_t kSealedSlices = 7;
constexpr size_t kSealedBits = (kRecordBytes + kTableArea) * 8;

class SealFlipSweep : public SealFlip,
                      public ::testing::WithParamInterface<size_t> {};

TEST_P(SealFlipSweep, EveryBitRefusedOrUnread) {
  const auto started = std::chrono::steady_clock::now();
  const bool sealed = GetParam() < kSealedSlices;
  const flip_program& p = sealed ? *bound_ : *plain_;
  std::vector<flip_point> flips;
  if (sealed) {
    const size_t first = GetParam() * kSealedBits / kSealedSlices;
    const size_t end = (GetParam() + 1) * kSealedBits / kSealedSlices;
    for (size_t bit = first; bit < end; ++bit)
      flips.push_back(bit < kRecordBytes * 8
                          ? record_bit(p, bit)
                          : table_bit(p, bit - kRecordBytes * 8));
  } else {
    for (size_t bit = 0; bit < kRecordBytes * 8; ++bit) {
      flips.push_back(record_bit(p, bit));
      flips.push_back(table_bit(p, kTrailer * 8 + bit));
    }
  }
  const flip_counts c = sweep(p, flips);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count();
  std::printf(
      "%s program: %zu flips, %zu refused before any device, %zu the "
      "unflipped run, %.1f s\n",
      sealed ? "sealed, bound" : "plain", c.flips, c.refused, c.same_run,
      seconds);
  EXPECT_EQ(c.flips, flips.size());
}

// Test names such as slice3of8.
INSTANTIATE_TEST_SUITE_P(BySlice,
                         SealFlipSweep,
                         ::testing::Range<size_t>(0, kSealedSlices + 1),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                           return "slice" + std::to_string(param.param + 1) +
                                  "of" + std::to_string(kSealedSlices + 1);
                         });

// The build's record of a table: its trailer when bytes 460..467 hold the
// magic; zeros for a plain table whatever its bytes 460..511 hold (here
// junk, a magic 5 bits off, a table too short); a build that stops for a
// magic 1 to 4 bits off.
TEST(SealRecordBuild, RecordsTheSealOrZerosAndStopsOnANearMiss) {
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string sealed(600, '\0');
  sealed.replace(kTrailer, 9, "FWSEAL\r\n\x01");
  for (size_t i = kTrailer + 20; i < kTableArea; ++i)
    sealed[i] = static_cast<char>(i);
  std::string junk(600, '\0');
  for (size_t i = kTrailer; i < kTableArea; ++i)
    junk[i] = static_cast<char>(0xa5 ^ i);
  const auto near = [&](size_t at, unsigned char mask) {
    std::string t = sealed;
    t[at] = static_cast<char>(t[at] ^ mask);
    return t;
  };
  const std::string zeros(kRecordBytes, '\0');
  const struct {
    const char* name;
    std::string table;
    bool built;
    std::string record;
  } cases[] = {
      {"sealed", sealed, true, sealed.substr(kTrailer, kRecordBytes)},
      {"zero_fill", std::string(600, '\0'), true, zeros},
      {"junk_fill", junk, true, zeros},
      {"magic_5_bits_off", near(kTrailer, 0x1f), true, zeros},
      {"short", sealed.substr(0, 511), true, zeros},
      {"magic_1_bit_off", near(kTrailer + 7, 0x02), false, ""},
      {"magic_4_bits_off", near(kTrailer + 3, 0xf0), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = dir.write(std::string(c.name) + ".bin", c.table);
    const std::string out = dir.file(std::string(c.name) + ".S");
    const std::string command = format(
        "'%s' -DTABLE='%s' -DOUT='%s' -P '%s' > '%s.log' 2>&1", CMAKE_COMMAND,
        table.c_str(), out.c_str(), SEAL_RECORD_SCRIPT, out.c_str());
    const int status = std::system(command.c_str());
    std::string source, log;
    read_file_text(out + ".log", &log);
    if (!c.built) {
      EXPECT_NE(status, 0);
      EXPECT_NE(log.find("off the seal's magic"), std::string::npos) << log;
      EXPECT_FALSE(read_file_text(out, &source));
      continue;
    }
    ASSERT_EQ(status, 0) << log;
    ASSERT_TRUE(read_file_text(out, &source));
    std::string want = ".byte ";
    for (const char b : c.record)
      want += format("0x%02x,", static_cast<unsigned char>(b));
    want.back() = '\n';
    EXPECT_NE(source.find(want), std::string::npos) << source;
  }
}

}  // namespace
