// The simulated devices against the kernel's behaviour, called directly
// (no interposition): bounds, NOR programming, faults and the log.
#include "mtdsim_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>  // before mtd-user.h, which uses _IOR
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "temp_dir.h"

namespace {

// The erase block size of both partitions in the default layout. It must match the fourth field of
// the layout lines in SetUp, or the erases below would be refused as unaligned.
constexpr uint32_t kBlock = 0x1000;

// Each test gets a new fixture from gtest, so the operation counts in state_ start at zero and the
// fault numbers of one test never depend on another. SetUp only writes the files. A test calls
// load() itself, after replacing layout or faults where it needs others, because sim_load is what
// reads them.
class SimDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
    // mtd0 at 0x1000 of the flash file, so offsets are visibly relative.
    put("layout",
        "/dev/mtd0 0x1000 0x4000 0x1000\n"
        "/dev/mtd1 0x5000 0x2000 0x1000  # second\n");
    // mtd0 takes 0x1000 to 0x4fff and mtd1 0x5000 to 0x6fff, which ends exactly at the file's
    // 0x7000 bytes. The fill 0xa5 has both set and cleared bits, so an erase (all 0xff) and a
    // write over unerased cells both leave a visible change.
    put("flash.bin", std::string(0x7000, '\xa5'));
  }
  // Runs even when a test stopped at a failed load, so sim_unload has to cope with a state that
  // was never fully set up.
  void TearDown() override { sim_unload(&state_); }
  // After load() the simulation holds flash.bin open, so tests that replace its content then
  // depend on the write changing the same file, not putting a new one in its place.
  void put(const char* name, const std::string& text) {
    scratch_.write(name, text);
  }
  // A failed ASSERT returns only from this helper. Callers therefore wrap it in
  // ASSERT_NO_FATAL_FAILURE, without which the test would go on with an unloaded state.
  void load() {
    std::string error;
    ASSERT_EQ(sim_load(dir_, &state_, &error), 0) << error;
  }
  // Reads the file itself and not through sim_read, so the tests check what really reached the
  // flash. Offsets into the result are file offsets: add 0x1000 for mtd0 and 0x5000 for mtd1.
  std::string flash() {
    std::string text;
    EXPECT_TRUE(read_file_text(dir_ + "/flash.bin", &text));
    return text;
  }
  // One string per log line, without the newline. VIOLATION, STUCK, MISMATCH and CUT have lines of
  // their own, so an index here is not an operation number.
  std::vector<std::string> log() {
    std::string text;
    read_file_text(dir_ + "/log", &text);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  // The default flags are what the log shows as 0x00101002, so changing them breaks the expected
  // log lines.
  int open_mtd(const char* path, int flags = O_RDWR | O_SYNC) {
    int err = 0;
    const int fd = sim_open(state_, path, flags, &err);
    EXPECT_GE(fd, 0) << err;
    return fd;
  }
  // start is relative to the partition, as in the kernel's request.
  int erase(int fd, uint32_t start, uint32_t length, int* err) {
    erase_info_user request{start, length};
    return sim_ioctl(state_, fd, MEMERASE, &request, err);
  }

  temp_dir scratch_;
  std::string dir_;
  sim_state state_;
};

TEST_F(SimDevice, EraseAcceptsOnlyAlignedRangesInsideThePartition) {
  ASSERT_NO_FATAL_FAILURE(load());
  struct erase_case {
    uint32_t start, length;
    int err;  // 0: success
  };
  // For mtd0, of size 0x4000: 0x1800 is an unaligned start and 0x0800 an unaligned length, while
  // 0x3000+0x2000 ends at 0x5000, past the end. A zero length succeeds and changes nothing inside
  // the partition, but is still refused when it starts at the end, 0x4000.
  const erase_case cases[] = {
      {0x1000, 0x2000, 0},      {0x0000, 0x4000, 0},
      {0x1800, 0x1000, EINVAL}, {0x1000, 0x0800, EINVAL},
      {0x3000, 0x2000, EINVAL}, {0x4000, 0x0000, EINVAL},
      {0x2000, 0x0000, 0},
  };
  for (const erase_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.start << "+" << c.length);
    // Restores the fill, since an earlier case may have left erased blocks that would hide a
    // missing erase or look like a wrong one.
    put("flash.bin", std::string(0x7000, '\xa5'));
    const int fd = open_mtd("/dev/mtd0");
    int err = 0;
    EXPECT_EQ(erase(fd, c.start, c.length, &err), c.err ? -1 : 0);
    EXPECT_EQ(err, c.err);
    // The whole file is compared, so an erase that strays outside its range is caught too. For
    // 0x1000+0x2000 the bytes 0x2000 to 0x3fff of the file must become 0xff and all others stay
    // 0xa5.
    std::string expected(0x7000, '\xa5');
    if (c.err == 0)
      expected.replace(0x1000 + c.start, c.length, c.length, '\xff');
    // Comparing to a bool keeps a failure from printing two strings of 0x7000 bytes.
    EXPECT_EQ(flash() == expected, true);
    EXPECT_EQ(sim_close(state_, fd, &err), 0);
  }
  // A read-only descriptor may not erase.
  const int fd = open_mtd("/dev/mtd1", O_RDONLY);
  int err = 0;
  EXPECT_EQ(erase(fd, 0, kBlock, &err), -1);
  EXPECT_EQ(err, EPERM);
}

TEST_F(SimDevice, SeekStaysWithinThePartition) {
  ASSERT_NO_FATAL_FAILURE(load());
  const int fd = open_mtd("/dev/mtd1");
  struct seek_case {
    off_t offset;
    int whence;
    off_t result;  // -1: EINVAL, position unchanged
  };
  // The order matters, as one descriptor carries its position from case to case. The refused
  // 0x2001 must leave it at 0x2000, so that -0x800 gives 0x1800; from there -0x1801 would land at
  // -1 and is refused. The end itself, 0x2000, is a valid position, and 7 is no known whence.
  const seek_case cases[] = {
      {0x2000, SEEK_SET, 0x2000}, {0x2001, SEEK_SET, -1},
      {-0x800, SEEK_CUR, 0x1800}, {-0x1801, SEEK_CUR, -1},
      {0, SEEK_END, 0x2000},      {-0x2000, SEEK_END, 0},
      {1, SEEK_END, -1},          {0, 7, -1},
  };
  for (const seek_case& c : cases) {
    int err = 0;
    EXPECT_EQ(sim_lseek(state_, fd, c.offset, c.whence, &err), c.result)
        << c.offset << " " << c.whence;
    EXPECT_EQ(err, c.result < 0 ? EINVAL : 0);
  }
}

TEST_F(SimDevice, WriteProgramsLikeNorAndStopsAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(load());
  const int fd = open_mtd("/dev/mtd1");
  int err = 0;
  // Only the first block is erased; the second keeps 0xa5. The erase does not move the file
  // position, so the write below starts at 0.
  ASSERT_EQ(erase(fd, 0, kBlock, &err), 0);
  // Into erased cells, then on past the end of the erased block.
  const std::string data(0x1010, '\x3c');
  EXPECT_EQ(sim_write(state_, fd, data.data(), data.size(), &err), 0x1010);
  // The end of the partition truncates, then refuses.
  ASSERT_EQ(sim_lseek(state_, fd, 0x1ff8, SEEK_SET, &err), 0x1ff8);
  // Only 8 bytes fit between 0x1ff8 and 0x2000. The position then stands at the end, where the
  // next write fails with ENOSPC instead of returning 0.
  EXPECT_EQ(sim_write(state_, fd, data.data(), 0x10, &err), 8);
  EXPECT_EQ(sim_write(state_, fd, data.data(), 0x10, &err), -1);
  EXPECT_EQ(err, ENOSPC);

  const std::string f = flash();
  // Programming can only clear bits, so the result is old AND new: 0xff & 0x3c is 0x3c in the
  // erased block, 0xa5 & 0x3c is 0x24 beyond it.
  EXPECT_EQ(f.substr(0x5000, 0x1000), std::string(0x1000, '\x3c'));
  EXPECT_EQ(f.substr(0x6000, 0x10), std::string(0x10, '\x24'));  // a5 & 3c
  EXPECT_EQ(f.substr(0x6010, 0x8), std::string(0x8, '\xa5'));
  EXPECT_EQ(f.substr(0x6ff8, 0x8), std::string(0x8, '\x24'));
  // Writing to unerased cells does not fail the write; it adds a VIOLATION line after it, with the
  // first such offset and their number. Of the 0x1010 bytes, the 16 from 0x1000 on count. For the
  // truncated write, the write line gives the length asked for (0x10) and the VIOLATION line the
  // length done (8).
  EXPECT_EQ(
      log(),
      (std::vector<std::string>{
          "open /dev/mtd1 flags=0x00101002 -> " + std::to_string(fd),
          "erase /dev/mtd1 start=0x00000000 len=0x00001000 -> 0",
          "write /dev/mtd1 pos=0x00000000 len=0x00001010 -> 4112",
          "VIOLATION /dev/mtd1 pos=0x00000000 len=0x00001010 first=0x00001000"
          " bytes=16",
          "seek /dev/mtd1 offset=0x00001ff8 whence=SET -> 0x00001ff8",
          "write /dev/mtd1 pos=0x00001ff8 len=0x00000010 -> 8",
          "VIOLATION /dev/mtd1 pos=0x00001ff8 len=0x00000008 first=0x00001ff8"
          " bytes=8",
          "write /dev/mtd1 pos=0x00002000 len=0x00000010 -> -1 ENOSPC"}));
}

TEST_F(SimDevice, AnswersGeometryAsNorFlashAndRefusesOtherRequests) {
  ASSERT_NO_FATAL_FAILURE(load());
  int err = 0;
  EXPECT_EQ(sim_open(state_, "/dev/mtd2", O_RDWR, &err), -1);
  EXPECT_EQ(err, ENOENT);
  const int fd = open_mtd("/dev/mtd1");
  mtd_info_user info{};
  ASSERT_EQ(sim_ioctl(state_, fd, MEMGETINFO, &info, &err), 0);
  EXPECT_EQ(info.type, MTD_NORFLASH);
  EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NORFLASH));
  EXPECT_EQ(info.size, 0x2000u);
  EXPECT_EQ(info.erasesize, kBlock);
  EXPECT_EQ(info.writesize, 1u);
  int count = 0;
  EXPECT_EQ(sim_ioctl(state_, fd, MEMGETREGIONCOUNT, &count, &err), -1);
  EXPECT_EQ(err, ENOTTY);
}

// Each node answers fstat with what it is: by default the kernel's
// numbers for /dev/mtdN (90, 2N); a symlink opens its target and reports
// the target's numbers; a regular file has no numbers and refuses every
// ioctl; rdev= gives another node's numbers and changes nothing else.
TEST_F(SimDevice, NodesReportWhatTheyAre) {
  put("layout",
      "/dev/mtd0 0x1000 0x4000 0x1000\n"
      "/dev/mtd1 0x5000 0x2000 0x1000 ro\n"
      "/dev/mtd12 0x1000 0x4000 0x1000 node=/dev/mtd0\n"
      "/dev/mtd3 0x5000 0x2000 0x1000 regular\n"
      "/dev/mtd4 0x5000 0x2000 0x1000 rdev=31:4 flags=0x400\n"
      "/dev/mtd5 0x5000 0x2000 0x1000 node=/dev/mtd9\n"
      "/dev/mtd6 0x5000 0x2000 0x1000 node=/dev/mtd1\n");
  ASSERT_NO_FATAL_FAILURE(load());
  // Opened read-only, because mtd1 is marked ro. The minor is twice the device number, so mtd1 has
  // 2, while mtd12 shows mtd0's 0 as it is a link.
  struct node_case {
    const char* path;
    mode_t type;
    dev_t rdev;
    uint32_t size;  // as MEMGETINFO answers, 0: it fails with ENOTTY
  } const cases[] = {
      {"/dev/mtd0", S_IFCHR, makedev(90, 0), 0x4000},
      {"/dev/mtd1", S_IFCHR, makedev(90, 2), 0x2000},
      {"/dev/mtd12", S_IFCHR, makedev(90, 0), 0x4000},
      {"/dev/mtd3", S_IFREG, 0, 0},
      {"/dev/mtd4", S_IFCHR, makedev(31, 4), 0x2000},
  };
  for (const node_case& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = open_mtd(c.path, O_RDONLY);
    struct stat st {};
    ASSERT_EQ(sim_fstat(state_, fd, &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_EQ(st.st_rdev, c.rdev);
    mtd_info_user info{};
    int err = 0;
    EXPECT_EQ(sim_ioctl(state_, fd, MEMGETINFO, &info, &err),
              c.size != 0 ? 0 : -1);
    // For the regular file this also checks that the failed ioctl left the zeroed info alone.
    EXPECT_EQ(info.size, c.size);
    if (c.size == 0) {
      EXPECT_EQ(err, ENOTTY);
      erase_info_user request{0, kBlock};
      EXPECT_EQ(sim_ioctl(state_, fd, MEMERASE, &request, &err), -1);
      EXPECT_EQ(err, ENOTTY);
    }
  }
  // Past the symlink's open, the calls reach its target and are logged
  // as the target's; the target's options hold; a dangling one is ENOENT.
  const std::vector<std::string> lines = log();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[4].rfind("open /dev/mtd12 flags=0x00000000 -> ", 0), 0u);
  EXPECT_EQ(lines[5],
            "getinfo /dev/mtd0 -> 0 size=0x00004000 "
            "erasesize=0x00001000");
  int err = 0;
  EXPECT_EQ(sim_open(state_, "/dev/mtd6", O_RDWR, &err), -1);
  EXPECT_EQ(err, EACCES);
  EXPECT_EQ(sim_open(state_, "/dev/mtd5", O_RDONLY, &err), -1);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(SimDevice, InjectsFaultsByGlobalAndPerKindCount) {
  // "@N" counts all device operations and "#N" only those of the named kind. The numbers in the
  // comments below are the global count, so adding a call shifts every "@" fault after it.
  put("faults",
      "# global count, per-kind count, and a wrong kind at @2\n"
      "open #2 fail EACCES\n"
      "erase @2 fail\n"
      "getinfo #1 erasesize0\n"
      "write #1 short 3\n"
      "seek #1 fail\n"
      "close @6 cut\n");
  ASSERT_NO_FATAL_FAILURE(load());
  int err = 0;
  const int fd = open_mtd("/dev/mtd0");  // 1
  mtd_info_user info{};
  EXPECT_EQ(sim_ioctl(state_, fd, MEMGETINFO, &info, &err), 0);  // 2
  EXPECT_EQ(info.erasesize, 0u);
  EXPECT_EQ(sim_lseek(state_, fd, 0, SEEK_SET, &err), -1);  // 3
  EXPECT_EQ(err, EINVAL);
  // The "erase @2" fault met a getinfo at operation 2 and is only reported as a MISMATCH. It does
  // not wait for the next erase, so this one succeeds.
  EXPECT_EQ(erase(fd, 0, kBlock, &err), 0);                // 4
  EXPECT_EQ(sim_write(state_, fd, "abcdef", 6, &err), 3);  // 5
  EXPECT_FALSE(state_.cut_now);
  EXPECT_EQ(sim_close(state_, fd, &err), 0);  // 6
  // A cut only sets cut_now and leaves ending the process to the caller, which is why the test can
  // go on to operation 7, the second open.
  EXPECT_TRUE(state_.cut_now);
  EXPECT_EQ(sim_open(state_, "/dev/mtd0", O_RDWR, &err), -1);  // 7
  EXPECT_EQ(err, EACCES);
  EXPECT_EQ(log(),
            (std::vector<std::string>{
                "open /dev/mtd0 flags=0x00101002 -> " + std::to_string(fd),
                "MISMATCH faults line 3: operation 2 is getinfo, not erase",
                "getinfo /dev/mtd0 -> 0 size=0x00004000 erasesize=0x00000000",
                "seek /dev/mtd0 offset=0x00000000 whence=SET -> -1 EINVAL",
                "erase /dev/mtd0 start=0x00000000 len=0x00001000 -> 0",
                "write /dev/mtd0 pos=0x00000000 len=0x00000006 -> 3",
                "close /dev/mtd0 -> 0", "CUT after operation 6",
                "open /dev/mtd0 flags=0x00000002 -> -1 EACCES"}));
}

// read follows and advances the file position, pread does not; both stop
// at the partition's end as mtdchar does, and fail as the faults say.
TEST_F(SimDevice, ReadAndPreadServeTheFlash) {
  // sim_read serves read and pread under one kind, so both advance the same count: the three
  // successful calls below are #1 to #3.
  put("faults", "read #4 fail\nread #5 fail EINVAL\n");
  ASSERT_NO_FATAL_FAILURE(load());
  std::string f = flash();
  f.replace(0x5000, 0x2000,
            std::string(0x1000, 'a') + std::string(0x1000, 'b'));
  put("flash.bin", f);
  const int fd = open_mtd("/dev/mtd1", O_RDONLY);
  int err = 0;
  char buf[0x20] = {};
  ASSERT_EQ(sim_lseek(state_, fd, 0xff8, SEEK_SET, &err), 0xff8);
  // Crosses from the block of 'a' into that of 'b' at 0x1000 and leaves the position at 0xff8 +
  // 0x10 = 0x1008.
  EXPECT_EQ(sim_read(state_, fd, buf, 0x10, -1, &err), 0x10);
  EXPECT_EQ(std::string(buf, 0x10), "aaaaaaaabbbbbbbb");
  EXPECT_EQ(sim_read(state_, fd, buf, 0x10, 0x1ff8, &err), 8);  // pread
  EXPECT_EQ(std::string(buf, 8), "bbbbbbbb");
  EXPECT_EQ(sim_read(state_, fd, buf, 0x10, 0x2000, &err), 0);  // at the end
  EXPECT_EQ(sim_read(state_, fd, buf, 4, -1, &err), -1);
  EXPECT_EQ(err, EIO);
  EXPECT_EQ(sim_read(state_, fd, buf, 4, 0, &err), -1);
  EXPECT_EQ(err, EINVAL);
  // Neither the preads nor the two failed calls moved the position from 0x1008.
  EXPECT_EQ(sim_read(state_, fd, buf, 4, -1, &err), 4);  // from 0x1008
  EXPECT_EQ(std::string(buf, 4), "bbbb");
  EXPECT_EQ(sim_close(state_, fd, &err), 0);
  const int wo = open_mtd("/dev/mtd1", O_WRONLY);
  EXPECT_EQ(sim_read(state_, wo, buf, 4, 0, &err), -1);
  EXPECT_EQ(err, EBADF);
  const std::vector<std::string> lines = log();
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[2], "read /dev/mtd1 pos=0x00000ff8 len=0x00000010 -> 16");
  EXPECT_EQ(lines[3], "read /dev/mtd1 pos=0x00001ff8 len=0x00000010 -> 8");
  EXPECT_EQ(lines[5], "read /dev/mtd1 pos=0x00001008 len=0x00000004 -> -1 EIO");
}

// A stuck fault: the write reports every byte written, but the chosen
// bits of one byte keep their erased value.
TEST_F(SimDevice, StuckBitsStayUnprogrammed) {
  // The first number is the byte's offset within that write, the second the mask of bits that stay
  // set. Without a mask the whole byte stays 0xff.
  put("faults", "write #1 stuck 2:0x81\nwrite #2 stuck 1\n");
  ASSERT_NO_FATAL_FAILURE(load());
  const int fd = open_mtd("/dev/mtd0");
  int err = 0;
  ASSERT_EQ(erase(fd, 0, 2 * kBlock, &err), 0);
  EXPECT_EQ(sim_write(state_, fd, "\x00\x00\x00\x00", 4, &err), 4);
  EXPECT_EQ(sim_write(state_, fd, "\x10\x20\x30", 3, &err), 3);
  // Byte 2 was written as 0x00 but keeps 0x81. The second write starts at 4, so its byte 1 is at 5
  // and stays 0xff; the log gives this partition offset. The explicit length 8 is needed because
  // the literal contains zero bytes.
  EXPECT_EQ(flash().substr(0x1000, 8),
            std::string("\x00\x00\x81\x00\x10\xff\x30\xff", 8));
  const std::vector<std::string> lines = log();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "STUCK /dev/mtd0 at=0x00000002 mask=0x81");
  EXPECT_EQ(lines[5], "STUCK /dev/mtd0 at=0x00000005 mask=0xff");
}

TEST(SimConfig, RejectsMalformedFaultLines) {
  // Among the rules checked: a count needs "@" or "#" and starts at 1, errno names must be known,
  // a stuck mask must be nonzero and fit in one byte, and nothing may follow a complete fault.
  const char* const bad[] = {
      "erase 3 fail",
      "erase @0 fail",
      "erase #x fail",
      "any #2 cut",
      "any @2 fail",
      "erase @1 short 4",
      "getinfo @1 fail EWHAT",
      "write @1 short",
      "seek @1 erasesize0",
      "format @1 fail",
      "erase @1 fail EIO extra",
      "write @1 stuck",
      "write @1 stuck 1:0",
      "write @1 stuck 1:0x100",
      "erase @1 stuck 1",
  };
  for (const char* line : bad) {
    std::vector<sim_fault> faults;
    std::string error;
    EXPECT_EQ(sim_parse_faults(line, &faults, &error), -1) << line;
    EXPECT_EQ(error.rfind("line 1: ", 0), 0u) << error;
  }
  // Shared by all the calls below, so the final check shows that no refused line left a partition
  // behind.
  std::vector<sim_partition> layout;
  std::string error;
  EXPECT_EQ(sim_parse_layout("/dev/mtd0 0 0x1000\n", &layout, &error), -1);
  EXPECT_EQ(sim_parse_layout("mtd0 0 0x1000 0x1000\n", &layout, &error), -1);
  // Each line breaks one rule: the device number is missing or has text after it, rdev lacks its
  // minor or has one beyond the 20 bits Linux allows, node is not a device path, or an option only
  // begins like a known one.
  for (const char* line : {
           "/dev/mtd 0 0x1000 0x1000",
           "/dev/mtd0x1 0 0x1000 0x1000",
           "/dev/mtd1ro 0 0x1000 0x1000",
           "/dev/mtd0 0 0x1000 0x1000 rdev=31",
           "/dev/mtd0 0 0x1000 0x1000 rdev=31:0x100000",
           "/dev/mtd0 0 0x1000 0x1000 node=mtd1",
           "/dev/mtd0 0 0x1000 0x1000 ro regularly",
       })
    EXPECT_EQ(sim_parse_layout(line, &layout, &error), -1) << line;
  EXPECT_TRUE(layout.empty());
}

}  // namespace
