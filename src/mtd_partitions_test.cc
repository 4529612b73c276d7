/*
 * Feeds listings in the form of /proc/mtd to the partition reader and checks the records, the
 * status and the messages that come back. Tests that only compare results share a helper, which
 * copies the list into plain values and destroys it. The tests of descriptor reading, page
 * release, failed allocation and a missing /proc/mtd call the reader themselves, because they need
 * the list's head or a special process state. Expected addresses are running sums of the size
 * columns, so a partition starts where the one before it ends.
 */
#include "mtd_partitions.h"

#include "report.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// A record's fields as values that outlive the list. The defaults let a table give the addresses
// and path alone when the other columns are not compared.
struct expected_partition {
  uint32_t start, end;
  std::string dev_path;
  uint32_t erasesize = 0;
  bool erasesize_listed = false;
  std::string name = "";
};

// One listing and the partitions it must yield with status 0; a listing that ends early is still a
// success.
struct parse_case {
  const char* name;
  std::string text;
  std::vector<expected_partition> partitions;
};

const std::string kHeader = "dev:    size   erasesize  name\n";

// Copies the paths and names into strings before the list is destroyed, so the result stays valid
// afterwards. A refused text gives an empty vector.
std::vector<expected_partition> parse(const std::string& text,
                                      int* status,
                                      std::string* problem = nullptr) {
  // Starts as a non-null junk address, so the parser has to store a head on refusal too; left as
  // it is, the walk below would dereference it.
  pelk_mtd_info* head = reinterpret_cast<pelk_mtd_info*>(0x1);
  // Starts as an empty string, so that it can be copied below even when a successful parse writes
  // no reason.
  listing_problem why = "";
  *status = pelk_parse_mtd_info(text.data(), text.size(), &head, why);
  if (problem)
    *problem = why;
  std::vector<expected_partition> out;
  for (const pelk_mtd_info* p = head; p; p = p->next)
    out.push_back({p->start, p->end, p->dev_path, p->erasesize,
                   p->erasesize_listed, std::string(p->name, p->name_length)});
  pelk_destroy_mtd_info(head);
  return out;
}

TEST(MtdPartitions, ParsesListings) {
  // Sizes add up to addresses: 0x40000, 0x300000 and 0xcc0000 end at 0x40000, 0x340000 and
  // 0x1000000. A malformed line keeps the partitions before it and drops what follows, well-formed
  // lines included. In the last case 0x80000000 + 0x7fffffff = 0xffffffff still fits an end
  // address, while one byte more would need 33 bits, so mtd2 is left out.
  const parse_case cases[] = {
      {"header only", kHeader, {}},
      {"empty file", "", {}},
      {"header without newline", "dev:    size   erasesize  name", {}},
      {"three partitions",
       kHeader + "mtd0: 00040000 00010000 \"u-boot\"\n"
                 "mtd1: 00300000 00010000 \"kernel\"\n"
                 "mtd2: 00cc0000 00010000 \"rootfs\"\n",
       {{0, 0x40000, "/dev/mtd0"},
        {0x40000, 0x340000, "/dev/mtd1"},
        {0x340000, 0x1000000, "/dev/mtd2"}}},
      {"no newline after the last line",
       kHeader + "mtd0: 00001000 00001000 \"a\"\nmtd1: 00002000 00001000 \"b\"",
       {{0, 0x1000, "/dev/mtd0"}, {0x1000, 0x3000, "/dev/mtd1"}}},
      {"size ending the line",
       kHeader + "mtd0: 00001000\nmtd1: 2000\n",
       {{0, 0x1000, "/dev/mtd0"}, {0x1000, 0x3000, "/dev/mtd1"}}},
      {"upper-case digits and a zero-size partition",
       kHeader + "mtd0: 0000A000 00001000 \"a\"\nmtd1: 00000000 00001000 "
                 "\"b\"\nmtd2: 00001000 00001000 \"c\"\n",
       {{0, 0xa000, "/dev/mtd0"},
        {0xa000, 0xa000, "/dev/mtd1"},
        {0xa000, 0xb000, "/dev/mtd2"}}},
      {"a line without a space ends the listing",
       kHeader + "mtd0: 00001000 00001000 \"a\"\ngarbage\nmtd2: 00001000\n",
       {{0, 0x1000, "/dev/mtd0"}}},
      {"a size that does not parse ends the listing",
       kHeader + "mtd0: 00001000 00001000 \"a\"\nmtd1: zz 00001000 \"b\"\n"
                 "mtd2: 00001000 00001000 \"c\"\n",
       {{0, 0x1000, "/dev/mtd0"}}},
      {"a size with junk after its digits ends the listing",
       kHeader + "mtd0: 00001000 00001000 \"a\"\nmtd1: 1000x 00001000\n",
       {{0, 0x1000, "/dev/mtd0"}}},
      {"a size of more than 32 bits ends the listing",
       kHeader + "mtd0: 00001000 00001000 \"a\"\nmtd1: 100000000 00001000\n",
       {{0, 0x1000, "/dev/mtd0"}}},
      {"a label without its colon ends the listing",
       kHeader + "mtd0: 00001000 00001000 \"a\"\nmtd1 00001000 00001000\n",
       {{0, 0x1000, "/dev/mtd0"}}},
      {"a size cut off by the end of the file ends the listing",
       kHeader + "mtd0: 00001000 00001000 \"a\"\nmtd1: 0000",
       {{0, 0x1000, "/dev/mtd0"}}},
      {"a label cut off by the end of the file ends the listing",
       kHeader + "mtd0: 00001000 00001000 \"a\"\nmtd",
       {{0, 0x1000, "/dev/mtd0"}}},
      {"the size is not looked for on the next line",
       kHeader + "mtd0: \n00001000 00001000 \"a\"\n",
       {}},
      {"partitions past 4 GiB of flash addresses are left out",
       kHeader + "mtd0: 80000000 00020000 \"a\"\nmtd1: 7fffffff 00020000 "
                 "\"b\"\nmtd2: 00000001 00020000 \"c\"\n",
       {{0, 0x80000000u, "/dev/mtd0"},
        {0x80000000u, 0xffffffffu, "/dev/mtd1"}}},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not a status the parser returns, so a status never stored would fail the check.
    int status = 1;
    const auto got = parse(c.text, &status);
    EXPECT_EQ(status, 0);
    // Fatal on a mismatch, since the loop below indexes both vectors by one count.
    ASSERT_EQ(got.size(), c.partitions.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.partitions[i].start) << i;
      EXPECT_EQ(got[i].end, c.partitions[i].end) << i;
      EXPECT_EQ(got[i].dev_path, c.partitions[i].dev_path) << i;
    }
  }
}

// The columns the checks of a sealed table compare, read by the same
// reader as the map: the erase size, with as many leading zeros as a
// copy has (the kernel prints at least 8 digits), and the name between
// the first and the last double quote.
TEST(MtdPartitions, ReadsEraseSizesAndNames) {
  int status = 1;
  const auto got =
      parse(kHeader +
                "mtd0: 00040000 00010000 \"u-boot\"\n"
                "mtd1: 00010000 000001000 \"with \"quotes\" and spaces\"\n"
                "mtd2: 00200000 00010000\n"
                "mtd3: 00200000\n"
                "mtd4: 00001000 100000000 \"big\"\n"
                "mtd5: 00001000 00000000 \"cut",
            &status);
  EXPECT_EQ(status, 0);
  // The nine digits 000001000 still mean 0x1000, but 100000000 exceeds 32 bits and counts as no
  // erase size, without ending the listing or losing the name. A column of zeros is listed with
  // the value 0, which the flag tells apart from a missing column. A lone quote gives an empty
  // name.
  const expected_partition want[] = {
      {0, 0x40000, "/dev/mtd0", 0x10000, true, "u-boot"},
      {0x40000, 0x50000, "/dev/mtd1", 0x1000, true,
       "with \"quotes\" and spaces"},
      {0x50000, 0x250000, "/dev/mtd2", 0x10000, true, ""},
      {0x250000, 0x450000, "/dev/mtd3", 0, false, ""},
      {0x450000, 0x451000, "/dev/mtd4", 0, false, "big"},
      {0x451000, 0x452000, "/dev/mtd5", 0, true, ""},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].end, want[i].end);
    EXPECT_EQ(got[i].erasesize, want[i].erasesize);
    EXPECT_EQ(got[i].erasesize_listed, want[i].erasesize_listed);
    EXPECT_EQ(got[i].name, want[i].name);
  }
}

// Each device is the one its line names: a listing numbered otherwise
// (a device removed, a copy without its header) is refused whole, never
// mapped by line. The reason names the line as the file counts it.
TEST(MtdPartitions, RefusesLabelsOutOfPlace) {
  // What follows a label; the cases put the label with its colon in front, so that the label alone
  // decides the outcome.
  const std::string line = " 00001000 00001000 \"p\"\n";
  const struct {
    const char* name;
    std::string text;
    const char* problem;
  } cases[] = {
      {"renumbered from mtd1",
       kHeader + "mtd1:" + line + "mtd2:" + line + "mtd3:" + line,
       "line 2 is labelled 'mtd1:', not 'mtd0:'"},
      {"a gap", kHeader + "mtd0:" + line + "mtd1:" + line + "mtd3:" + line,
       "line 4 is labelled 'mtd3:', not 'mtd2:'"},
      {"no header line", "mtd0:" + line + "mtd1:" + line,
       "line 1 is a device's line, not the header"},
      {"a label of another form", kHeader + "mtd00:" + line,
       "line 2 is labelled 'mtd00:', not 'mtd0:'"},
      {"a label longer than the reason shows",
       kHeader + "mtd0:" + line + std::string(60, 'x') + ":" + line,
       "line 3 is labelled 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', "
       "not 'mtd1:'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    std::string problem;
    // Empty even where valid lines came before the bad label: the gap case has two of them.
    EXPECT_TRUE(parse(c.text, &status, &problem).empty());
    EXPECT_EQ(status, -1);
    EXPECT_EQ(problem, c.problem);
  }
}

// The listing is read whole up to its bound, however long its lines:
// one byte more is refused, not cut.
TEST(MtdPartitions, ReadsUpToItsBoundAndRefusesMore) {
  std::string text = kHeader;
  const std::string name(200, 'n');
  // A line here takes at most 230 bytes (a four-digit number and a 200-byte name), so stopping
  // within 300 bytes of the bound leaves at least 70 free and no device line gets cut.
  for (int i = 0; text.size() < kMaxListingBytes - 300; ++i)
    text +=
        "mtd" + std::to_string(i) + ": 00001000 00001000 \"" + name + "\"\n";
  // Fills up to exactly the bound with a line of blanks, which is no device line and so ends the
  // listing without an error.
  text.resize(kMaxListingBytes, ' ');
  text.back() = '\n';
  int status = 1;
  std::string problem;
  const auto got = parse(text, &status, &problem);
  EXPECT_EQ(status, 0) << problem;
  // About 1048276 / 230, some 4500 devices, fit below the bound.
  ASSERT_GT(got.size(), 4000u);
  EXPECT_EQ(got.back().name, name);
  // The text is now 1048577 bytes long, and the devices that parsed a moment ago are not returned
  // either.
  text += "x";
  EXPECT_TRUE(parse(text, &status, &problem).empty());
  EXPECT_EQ(status, -1);
  EXPECT_EQ(problem, "longer than 1048576 bytes");
}

// The updater reads /proc/mtd through a descriptor, in reads of any size:
// a listing of many lines parses as it does from memory, whichever line
// a read ends in, and the end of the text ends the listing.
TEST(MtdPartitions, ReadsAListingThroughADescriptor) {
  std::string text = kHeader;
  for (int i = 0; i < 300; ++i)
    text += "mtd" + std::to_string(i) + ": 00001000 00001000 \"p" +
            std::to_string(i) + "\"\n";
  text += "mtd300: 00002000 00001000 \"last\"";  // no newline at the end
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  // The reader works on the descriptor, beneath stdio, so bytes still in the stream's buffer would
  // be missing from what it reads.
  ASSERT_EQ(std::fflush(f), 0);
  // Writing left the shared file offset at the end; without the rewind the first read would find
  // nothing.
  ASSERT_EQ(lseek(fileno(f), 0, SEEK_SET), 0);
  pelk_mtd_info* head = nullptr;
  listing_problem problem;
  EXPECT_EQ(pelk_read_mtd_info(fileno(f), &head, problem), 0);
  // Closed before the walk: the records must not depend on the descriptor staying open.
  std::fclose(f);
  int n = 0;
  for (const pelk_mtd_info* p = head; p; p = p->next, ++n) {
    SCOPED_TRACE(n);
    // With 0x1000 bytes for each earlier partition, record 300 starts at 0x12c000 and, being twice
    // as long, ends at 0x12e000.
    EXPECT_EQ(p->start, 0x1000u * static_cast<uint32_t>(n));
    EXPECT_EQ(p->end - p->start, n == 300 ? 0x2000u : 0x1000u);
    EXPECT_EQ(std::string(p->dev_path), "/dev/mtd" + std::to_string(n));
  }
  EXPECT_EQ(n, 301);
  pelk_destroy_mtd_info(head);
}

// Labels run from mtd0 without a gap, as the parser demands, and each partition is 0x1000 bytes
// long.
std::string listing_of(int partitions) {
  std::string text = kHeader;
  for (int i = 0; i < partitions; ++i)
    text += "mtd" + std::to_string(i) + ": 00001000 00001000 \"p\"\n";
  return text;
}

// The records live in pages of their own: destroying the list leaves
// none of them mapped.
TEST(MtdPartitions, DestroyGivesEveryPageBack) {
  const std::string text = listing_of(1000);
  pelk_mtd_info* head = nullptr;
  listing_problem problem;
  ASSERT_EQ(pelk_parse_mtd_info(text.data(), text.size(), &head, problem), 0);
  const uintptr_t page = 4096;
  // Page addresses are gathered while the list is alive, from both the records and their path
  // strings, because neither may be read after the destroy.
  std::set<uintptr_t> pages;
  for (const pelk_mtd_info* p = head; p; p = p->next) {
    pages.insert(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
    pages.insert(reinterpret_cast<uintptr_t>(p->dev_path) & ~(page - 1));
  }
  // Makes sure that the list spans several pages, so that releasing just the first would be
  // noticed.
  EXPECT_GT(pages.size(), 2u);
  EXPECT_EQ(pelk_destroy_mtd_info(head), 0);
  for (const uintptr_t at : pages) {
    unsigned char resident = 0;
    errno = 0;
    // mincore asks the kernel about a page without touching it, and fails with ENOMEM when the
    // range is not mapped. Its address must be page-aligned, hence the masking above.
    EXPECT_EQ(mincore(reinterpret_cast<void*>(at), page, &resident), -1)
        << std::hex << at;
    EXPECT_EQ(errno, ENOMEM) << std::hex << at;
  }
}

// No memory for a record: the message, -2, an empty head. Run in a child
// whose address space may not grow; where such a limit is not enforced
// (under an emulator), the test is skipped.
TEST(MtdPartitions, AllocationFailureIsReported) {
  // Flushed before the fork, so that report text pending in the parent is not inherited by the
  // child and mixed into the pipe's output.
  report_flush();
  // Built before the fork, as the child may be unable to allocate once its limit is set.
  const std::string text = listing_of(3);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code: 0 for the expected failure, 1 for another status or a
  // head left set, 2 when the limit has no effect. It leaves with _exit, so the test framework's
  // exit handlers and inherited stdio buffers do not run twice.
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    // One mebibyte is less than the process already occupies: existing mappings stay usable, but a
    // new one is refused.
    const rlimit limit{1u << 20, 1u << 20};
    setrlimit(RLIMIT_AS, &limit);
    void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe != MAP_FAILED)
      _exit(2);
    pelk_mtd_info* head = reinterpret_cast<pelk_mtd_info*>(0x1);
    listing_problem problem;
    const int status =
        pelk_parse_mtd_info(text.data(), text.size(), &head, problem);
    // Needed before _exit, which would discard a message not yet written.
    report_flush();
    _exit(status == -2 && head == nullptr ? 0 : 1);
  }
  // While the parent holds a write end the pipe never reaches its end, and the read loop would
  // wait forever.
  close(out[1]);
  std::string printed;
  char buffer[256];
  // The pipe is drained before waitpid; a child blocked on a full pipe could not exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    printed.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int wait_status = 0;
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  // Checked before the other expectations, which hold only where the limit took effect.
  if (WEXITSTATUS(wait_status) == 2)
    GTEST_SKIP() << "the address-space limit is not enforced here";
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
  EXPECT_EQ(printed, "Allocate memory failed!\n");
}

TEST(MtdPartitions, MissingProcMtdIsReported) {
  // Only meaningful where the machine has no MTD devices, as on a build host.
  if (std::FILE* f = std::fopen("/proc/mtd", "r")) {
    // Closed first, because GTEST_SKIP returns from the test.
    std::fclose(f);
    GTEST_SKIP() << "this machine has /proc/mtd";
  }
  pelk_mtd_info* head = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(pelk_create_mtd_info(&head), -1);
  // Moves the message to stdout while the capture is still on; later it would be missing from the
  // captured text.
  report_flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Open file '/proc/mtd' failed.\n");
  EXPECT_EQ(head, nullptr);
}

}  // namespace
