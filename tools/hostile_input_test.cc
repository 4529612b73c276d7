// fwpack and fwpreview, as built, given careless and hostile input: files
// that are not what they seem, outputs that are inputs, unbounded inputs,
// entries that destroy each other, odd manifests and listings. Every case
// ends with a message and an exit status (never an abort) and leaves
// every file it was not asked to write as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "table_bytes.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace {

// Asks lstat, not stat, so the answer is about the link itself: a link whose target is missing
// still counts as one, and a path that does not exist gives false. Cases that plant a link use it
// to tell "kept as a link" from "replaced by a file".
bool is_link(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The names in a folder, sorted.
std::vector<std::string> names(const std::string& dir) {
  // directory_iterator leaves out "." and "..", so the size of the result is the number of real
  // entries. Several cases check that number to catch stray files, and a link, a FIFO or a folder
  // counts as one entry like a file.
  std::vector<std::string> all;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    all.push_back(e.path().filename().string());
  // The iterator's order is unspecified; without the sort, comparing the names with a fixed list
  // in nothing_written would pass or fail by file system.
  std::sort(all.begin(), all.end());
  return all;
}

// The range is 0x0..0xfff. inputs_unchanged compares m.manifest with these exact bytes, so a case
// whose setup rewrites that file cannot use that check.
constexpr char kManifest[] = "write data.bin at 0 +4K\n";
// 15 characters and the terminating NUL, so the payload this file adds to a table is sizeof kData
// - 1 = 15 bytes.
constexpr char kData[] = "DATA-0123456789";
// Sizes are hexadecimal and the partitions follow each other: mtd0 is 0x0..0x3ffff, mtd1 is
// 0x40000..0x13ffff. The flash is thus 0x40000 + 0x100000 = 0x140000 bytes, the dump size that the
// --flash-image cases are built around.
constexpr char kListing[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00040000 00010000 \"u-boot\"\n"
    "mtd1: 00100000 00010000 \"kernel\"\n";

// Writes a table directly, without fwpack, so that a fwpreview case can hold entries fwpack would
// refuse, such as two that destroy each other.
void write_table(const temp_dir& d,
                 const std::string& name,
                 const std::vector<image_entry>& entries,
                 size_t payload) {
  const std::vector<unsigned char> t = make_table(entries, payload);
  // Built from the iterator pair, the string carries its length, so the NUL bytes in a binary
  // table are kept.
  d.write(name, std::string(t.begin(), t.end()));
}

// The usual inputs: a manifest of one entry, its data, a listing and the
// packed table of one write entry.
void basic(const temp_dir& d) {
  d.write("m.manifest", kManifest);
  d.write("data.bin", kData);
  d.write("mtd.txt", kListing);
  // The entry's numbers are, after its first word, the payload offset, the length, and the first
  // and last flash address. Here 0x100 bytes go to 0x40000..0x4ffff, the first 64 KiB erase block
  // of mtd1 in kListing, so a plan on mtd.txt succeeds unless a case changes something.
  write_table(d, "t.bin", {{0x12345678, 0, 0x100, 0x40000, 0x4ffff}}, 0x100);
}

// One row of kCases. The test runs basic(), then setup, then the tool with args, and compares
// status, err, out and after in that order. The function members are plain pointers, so the
// lambdas in the rows must capture nothing.
struct hostile_case {
  const char* name;
  // Called without a null check, so a row that needs nothing extra names no_setup. As it runs
  // after basic(), it may overwrite the usual inputs as well as add files.
  void (*setup)(const temp_dir&);  // after basic()
  // The tool ("fwpack" or "fwpreview") and its arguments; '%' stands for
  // the scratch folder.
  std::vector<std::string> args;
  // The exit status of the tool itself. For fwpreview that differs from the updater's status it
  // predicts, which appears only in the output text.
  int status;
  // A non-empty text is searched for as a substring; an empty one demands that nothing at all was
  // printed to standard error, so a successful row also rejects stray warnings.
  const char* err;  // must be in standard error ("" : error empty)
  // Always a substring search. An empty text is found in every string, so "" here checks nothing,
  // unlike "" in err.
  const char* out;  // must be in standard output
  // What must hold afterwards; false with *why otherwise.
  bool (*after)(const temp_dir&, const tool_run&, std::string* why);
};

// A run that ended on an input or output error printed no result line: no
// "exit status 0" for a preview that failed.
bool no_result_line(const temp_dir&, const tool_run& r, std::string* why) {
  *why = "a result line in a failed preview: " + r.out;
  // Looks for the two phrases instead of demanding empty output: fwpreview may already have
  // printed the table and its seal when a later input turns out to be unusable.
  return r.out.find("result:") == std::string::npos &&
         r.out.find("exit status") == std::string::npos;
}

// GoogleTest finds this function by its name and by the namespace of its argument, and uses it to
// show a parameter. Without it a failure would print the row as raw bytes.
void PrintTo(const hostile_case& c, std::ostream* out) {
  *out << c.name;
}

// Stands in the setup column where basic() is enough, since the test calls that pointer
// unconditionally.
void no_setup(const temp_dir&) {}

// Compares the three text inputs with the constants basic() wrote. The table t.bin is not
// compared. *why is filled in before the result is known, as in the other checks, because the test
// prints it only on failure.
bool inputs_unchanged(const temp_dir& d, const tool_run&, std::string* why) {
  *why = "an input changed";
  return file_bytes_or_empty(d.file("m.manifest")) == kManifest &&
         file_bytes_or_empty(d.file("data.bin")) == kData &&
         file_bytes_or_empty(d.file("mtd.txt")) == kListing;
}

// Only the inputs are in the folder: nothing was created or left behind.
bool nothing_written(const temp_dir& d, const tool_run& r, std::string* why) {
  // Returns before *why is overwritten, so a changed input is not reported as a stray file.
  if (!inputs_unchanged(d, r, why))
    return false;
  *why = "stray files";
  // The expected list must stay in sorted order, as names() returns it. The check suits only rows
  // whose setup adds no file; one that plants a link or a folder counts names or uses
  // inputs_unchanged instead.
  return names(d.path()) ==
         std::vector<std::string>{"data.bin", "m.manifest", "mtd.txt", "t.bin"};
}

// No table was written (a refused manifest leaves no OUTPUT).
bool no_output(const temp_dir& d, const tool_run&, std::string* why) {
  *why = "a table was written";
  // Any file at "out" fails the check, even an empty or partly written one.
  return !std::filesystem::exists(d.file("out"));
}

// The help describes every option the tool takes.
bool help_names(const tool_run& r,
                const std::vector<std::string>& options,
                std::string* why) {
  // An option counts as described when it starts a help line after two spaces or follows a comma,
  // as -h does in "  --help, -h  ". The space after it keeps a longer option with the same
  // beginning from matching, and the usage line's "[--proc-mtd FILE]" does not count because a
  // bracket precedes it.
  for (const std::string& o : options)
    if (r.out.find("\n  " + o + " ") == std::string::npos &&
        r.out.find(", " + o + " ") == std::string::npos) {
      *why = "the help does not describe " + o + ": " + r.out;
      return false;
    }
  return true;
}

// A board's listing with the boot loader, its two environment copies, the
// kernel at 0x00060000 and the root file system at 0x00460000.
constexpr char kNamedListing[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00040000 00010000 \"u-boot\"\n"
    "mtd1: 00010000 00010000 \"env\"\n"
    "mtd2: 00010000 00010000 \"env-redund\"\n"
    "mtd3: 00400000 00010000 \"kernel\"\n"
    "mtd4: 00800000 00010000 \"rootfs\"\n";

// Writes to n.txt and leaves mtd.txt alone, so a row has both listings at hand. Adding up the
// sizes gives env at 0x40000, env-redund at 0x50000, kernel at 0x60000..0x45ffff and rootfs at
// 0x460000..0xc5ffff; the addresses in the rows below rest on these.
void named_listing(const temp_dir& d) {
  d.write("n.txt", kNamedListing);
}

// Entry k's range in the packed table "out", as "START..END".
std::string packed_range(const temp_dir& d, size_t k) {
  // Reads the table back from the bytes fwpack wrote, so the rows check the stored addresses and
  // not only what the tool says about them.
  const std::string t = file_bytes_or_empty(d.file("out"));
  // The entries lie before the payload, so a file that reaches the payload offset holds the words
  // read below for the few entries these rows pack. Without the check a missing table would lead
  // to reads past the end of the string.
  if (t.size() < kPayloadOffset)
    return "no table";
  // Assembles a little-endian 32-bit word byte by byte, which gives the same result on any host.
  // The bytes 00 00 06 00 become 0x06 << 16 = 0x00060000. The cast to unsigned char matters where
  // char is signed: 0xff would otherwise widen to 0xffffffff and spoil the higher bytes.
  const auto word = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
      v |= uint32_t{static_cast<unsigned char>(t[at + i])} << (8 * i);
    return v;
  };
  // Entries have a fixed size, so entry k is found by multiplication. Within it the range's first
  // address is the word at byte 12 and its last, inclusive, the word at byte 16.
  const size_t at = kFirstEntryOffset + k * kEntryBytes;
  // The text needs 10 + 2 + 10 = 22 characters and a NUL, so 32 bytes leave room.
  char text[32];
  std::snprintf(text, sizeof text, "0x%08x..0x%08x", word(at + 12),
                word(at + 16));
  return text;
}

// Each row becomes a test of its own, named by its first field, which must therefore be unique and
// hold only letters, digits and underscores. Rows do not depend on each other or on their order:
// every one gets a fresh folder.
const hostile_case kCases[] = {
    // Partitions by name, and flash addresses that the listing puts over
    // partitions in part.
    {"fwpack_ranges_name_partitions",
     [](const temp_dir& d) {
       // Offsets after a name count from the partition's start, and a name alone means the whole
       // partition. So rootfs 0x10000 +64K becomes 0x460000 + 0x10000 = 0x470000..0x47ffff, and
       // env-redund 0..0xffff becomes 0x50000..0x5ffff.
       named_listing(d);
       d.write("p.manifest",
               "write data.bin at kernel\nerase rootfs 0x10000 +64K\n"
               "erase env-redund 0..0xffff\n");
     },
     {"fwpack", "--proc-mtd", "%/n.txt", "%/p.manifest", "%/out"},
     0,
     "",
     ": 3 entries",
     [](const temp_dir& d, const tool_run&, std::string* why) {
       *why = "ranges " + packed_range(d, 0) + ", " + packed_range(d, 1) +
              ", " + packed_range(d, 2);
       // The first range ends at 0x45ffff although data.bin has 15 bytes: the entry records the
       // partition's range, not the length of the data.
       return packed_range(d, 0) == "0x00060000..0x0045ffff" &&
              packed_range(d, 1) == "0x00470000..0x0047ffff" &&
              packed_range(d, 2) == "0x00050000..0x0005ffff";
     }},
    {"fwpack_name_needs_proc_mtd",
     [](const temp_dir& d) { d.write("p.manifest", "erase kernel\n"); },
     {"fwpack", "%/p.manifest", "%/out"},
     1,
     "p.manifest:1: 'kernel' names a partition: give --proc-mtd FILE, a copy "
     "of the device's /proc/mtd, to place it",
     "",
     no_output},
    {"fwpack_name_not_listed",
     [](const temp_dir& d) {
       // The name is misspelt on purpose. The expected message lists the known partitions in flash
       // order, so this text changes whenever kNamedListing does.
       named_listing(d);
       d.write("p.manifest", "write data.bin at kernal\n");
     },
     {"fwpack", "--proc-mtd", "%/n.txt", "%/p.manifest", "%/out"},
     1,
     "p.manifest:1: 'kernal' is no partition in the /proc/mtd copy, which "
     "lists u-boot, env, env-redund, kernel, rootfs",
     "",
     no_output},
    {"fwpack_name_range_past_partition",
     [](const temp_dir& d) {
       // 0x3f0000 + 0x20000 - 1 = 0x40ffff, while the last offset inside the 0x400000-byte kernel
       // is 0x3fffff. The start is inside the partition, so only a check of the end catches this.
       named_listing(d);
       d.write("p.manifest", "erase kernel 0x3f0000 +128K\n");
     },
     {"fwpack", "--proc-mtd", "%/n.txt", "%/p.manifest", "%/out"},
     1,
     "p.manifest:1: 0x003f0000..0x0040ffff reaches past partition kernel, of "
     "0x00400000 bytes",
     "",
     no_output},
    // 'at 0 +4M' meant in the kernel's partition: over the boot loader and
    // both environment copies.
    {"fwpack_partition_offset_as_flash_address",
     [](const temp_dir& d) {
       // The range is 0x0..0x3fffff. u-boot, env and env-redund end by 0x5ffff and are covered
       // whole, but kernel runs on to 0x45ffff; that partly covered partition is what gives the
       // mistake away.
       named_listing(d);
       d.write("p.manifest", "write data.bin at 0 +4M\n");
     },
     {"fwpack", "--proc-mtd", "%/n.txt", "%/p.manifest", "%/out"},
     1,
     "p.manifest:1: range 0x00000000..0x003fffff covers partitions u-boot, "
     "env, env-redund whole and kernel only in part: if 0x0 is an offset "
     "inside a partition, name it: 'NAME 0x0 +0x400000'",
     "",
     no_output},
    {"fwpack_whole_partitions_by_address",
     [](const temp_dir& d) {
       // The counterpart of the row above: 0x60000..0xc5ffff is exactly kernel and rootfs, and
       // 0x40000 +64K exactly env. With no partition cut through, plain flash addresses are
       // accepted.
       named_listing(d);
       d.write("p.manifest", "erase 0x60000..0xc5ffff\nerase 0x40000 +64K\n");
     },
     {"fwpack", "--proc-mtd", "%/n.txt", "%/p.manifest", "%/out"},
     0,
     "",
     ": 2 entries",
     nullptr},
    // Messages that say how to fix the mistake.
    {"fwpack_end_written_exclusive",
     [](const temp_dir& d) {
       // 0x4a0000 is 0x460000 + 4 * 0x10000, the first byte of the fifth block of rootfs. Taken as
       // an inclusive end it would pull in that block for a single byte, so the message offers
       // both correct spellings of the 0x40000-byte range.
       named_listing(d);
       d.write("p.manifest", "erase 0x460000..0x4a0000\n");
     },
     {"fwpack", "--proc-mtd", "%/n.txt", "%/p.manifest", "%/out"},
     1,
     "p.manifest:1: range 0x00460000..0x004a0000 ends on the first byte of an "
     "erase block of rootfs: END is the range's last byte, inclusive: write "
     "0x00460000..0x0049ffff or 0x00460000 +0x40000",
     "",
     no_output},
    {"fwpack_size_with_unknown_unit",
     [](const temp_dir& d) {
       // The number and the suffix M would parse by themselves; the row makes sure that the
       // leftover "iB" is not silently dropped.
       d.write("p.manifest", "write data.bin at 0x60000 +4MiB\n");
     },
     {"fwpack", "%/p.manifest", "%/out"},
     1,
     "p.manifest:1: '4MiB' is not a number: sizes take K or M (64K, 4M), "
     "nothing after them",
     "",
     no_output},
    {"fwpack_listing_with_prompt",
     [](const temp_dir& d) {
       d.write("n.txt", std::string("# cat /proc/mtd\n") + kNamedListing);
     },
     {"fwpack", "--proc-mtd", "%/n.txt", "%/m.manifest", "%/out"},
     2,
     "n.txt: line 1 ('# cat /proc/mtd') is not the kernel's header 'dev:    "
     "size   erasesize  name': a shell prompt or command copied with the "
     "listing? Copy /proc/mtd's lines only",
     "",
     no_output},
    {"fwpreview_listing_with_trailing_prompt",
     [](const temp_dir& d) {
       d.write("n.txt", std::string(kNamedListing) + "root@board:~# ");
     },
     {"fwpreview", "--proc-mtd", "%/n.txt", "%/t.bin"},
     2,
     "n.txt: line 7 ('root@board:~# ') is not a partition's line",
     "",
     no_result_line},
    {"fwpreview_table_and_listing_swapped",
     no_setup,
     {"fwpreview", "--proc-mtd", "%/t.bin", "%/mtd.txt"},
     2,
     "fwpreview: " /* the path */,
     "",
     [](const temp_dir& d, const tool_run& r, std::string* why) {
       *why = "the table given as the listing is not named: " + r.err;
       // The path cannot stand in the err column, because '%' is replaced only in args, so it is
       // checked here. The listing must be named and not mtd.txt, although both files are wrong:
       // fwpreview examines the listing before it reads its input.
       return r.err.find(d.file("t.bin") +
                         ": holds binary bytes, not /proc/mtd's text: it "
                         "looks like an updater or a table, given as the "
                         "listing") != std::string::npos &&
              no_result_line(d, r, why);
     }},
    // Past the listing's bound, the start still shows what it is.
    {"fwpreview_large_table_as_listing",
     [](const temp_dir& d) {
       // The 0x200000 payload bytes fill the range 0x0..0x1fffff exactly. The operand is the good
       // t.bin, so the listing alone can cause the refusal.
       write_table(d, "big.bin", {{0x12345678, 0, 0x200000, 0, 0x1fffff}},
                   0x200000);
     },
     {"fwpreview", "--proc-mtd", "%/big.bin", "%/t.bin"},
     2,
     "big.bin: holds binary bytes, not /proc/mtd's text",
     "",
     no_result_line},

    // Options that would be lost or silently overruled.
    {"fwpack_option_contradicted",
     [](const temp_dir& d) {
       // The two settings are separated by a write, so the repeat has to be noticed across the
       // whole manifest and not just between neighbouring lines.
       d.write("o.manifest",
               "option verify off\nwrite data.bin at 0 +4K\n"
               "option verify on\n");
     },
     {"fwpack", "%/o.manifest", "%/out"},
     1,
     "o.manifest:3: option verify is set again: line 1 set it already",
     "",
     no_output},
    {"fwpack_option_repeated",
     [](const temp_dir& d) {
       // Both lines say the same, and the second is refused all the same: the rule is one setting
       // for each option, not merely no contradiction.
       d.write("o.manifest",
               "option skip-unchanged off\noption skip-unchanged off\n"
               "write data.bin at 0 +4K\n");
     },
     {"fwpack", "%/o.manifest", "%/out"},
     1,
     "o.manifest:2: option skip-unchanged is set again: line 1 set it "
     "already",
     "",
     no_output},
    {"fwpack_option_under_plain",
     [](const temp_dir& d) {
       // The manifest is accepted up to its second line; the complaint concerns the option and
       // names its line.
       d.write("o.manifest", "write data.bin at 0 +4K\noption verify off\n");
     },
     {"fwpack", "--plain", "%/o.manifest", "%/out"},
     1,
     "o.manifest:2: an option sets a sealed table's flags, and --plain packs "
     "no seal",
     "",
     no_output},
    // A compatible string that would reach the operator's terminal raw.
    {"fwpack_compatible_escape_sequence",
     [](const temp_dir& d) {
       // The manifest holds the real bytes 0x1b and 0x07. The expected message has doubled
       // backslashes in the source, so it must contain the visible text \x1b and not the byte, or
       // the message would itself send the sequence to the terminal.
       d.write("o.manifest",
               "write data.bin at 0 +4K\noption compatible acme\x1b]0;x\x07\n");
     },
     {"fwpack", "%/o.manifest", "%/out"},
     1,
     "o.manifest:2: compatible string \"acme\\x1b]0;x\\x07\" holds byte "
     "0x1b: only printable ASCII other than '\"' and '\\' is allowed",
     "",
     no_output},
    // Outputs.
    {"fwpack_fifo_output_refused",
     [](const temp_dir& d) { mkfifo(d.file("out").c_str(), 0644); },
     {"fwpack", "%/m.manifest", "%/out"},
     1,
     "out: not a regular file",
     "",
     [](const temp_dir& d, const tool_run&, std::string* why) {
       // A tool that wrote a new file and renamed it over "out" would leave a regular file here,
       // so the type is checked as well as the message. Opening a FIFO for writing could also wait
       // forever for a reader.
       struct stat st {};
       *why = "the FIFO was replaced";
       return stat(d.file("out").c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
     }},
    {"fwpack_symlink_output_stays_link",
     [](const temp_dir& d) {
       // The link's target is relative, so it resolves inside the folder that holds the link.
       d.write("target.bin", "old");
       symlink("target.bin", d.file("out").c_str());
     },
     {"fwpack", "%/m.manifest", "%/out"},
     0,
     "",
     ": 1 entry, payload",
     [](const temp_dir& d, const tool_run&, std::string* why) {
       *why = "link replaced, or its target not written";
       // The table area is 512 bytes and the data 15, so the target must now hold 527 bytes in
       // place of "old". Six names are the four inputs, target.bin and out; a seventh would be a
       // temporary file left behind.
       return is_link(d.file("out")) &&
              file_bytes_or_empty(d.file("target.bin")).size() ==
                  512 + sizeof kData - 1 &&
              names(d.path()).size() == 6;
     }},
    {"fwpack_dangling_symlink_refused",
     [](const temp_dir& d) { symlink("missing/x.bin", d.file("out").c_str()); },
     {"fwpack", "%/m.manifest", "%/out"},
     1,
     "symbolic link",
     "",
     [](const temp_dir& d, const tool_run&, std::string* why) {
       *why = "something was created";
       // Five names are the four inputs and the link. is_link still holds for it because lstat
       // does not need the target to exist.
       return is_link(d.file("out")) && names(d.path()).size() == 5;
     }},
    {"fwpack_planted_tmp_symlink_not_followed",
     [](const temp_dir& d) {
       // A link already sits at "out.tmp", a name a tool might pick for its temporary file.
       // Opening it for writing would follow the link and overwrite victim.
       d.write("victim", "precious");
       symlink("victim", d.file("out.tmp").c_str());
     },
     {"fwpack", "%/m.manifest", "%/out"},
     0,
     "",
     "",
     [](const temp_dir& d, const tool_run&, std::string* why) {
       *why = "the planted link's target was written";
       // The run has to succeed without touching the link, and out must be a real file. Seven
       // names are the four inputs, victim, out.tmp and out, so no other temporary file remains.
       return file_bytes_or_empty(d.file("victim")) == "precious" &&
              is_link(d.file("out.tmp")) && !is_link(d.file("out")) &&
              names(d.path()).size() == 7;
     }},
    {"fwpack_output_is_manifest",
     no_setup,
     {"fwpack", "%/m.manifest", "%/m.manifest"},
     1,
     "is the input",
     "",
     nothing_written},
    {"fwpack_output_is_data_file",
     no_setup,
     {"fwpack", "%/m.manifest", "%/data.bin"},
     1,
     "is the input",
     "",
     nothing_written},
    {"fwpack_output_is_hard_link_to_data",
     [](const temp_dir& d) {
       // The two names differ but share one inode, so comparing paths would miss that the output
       // is an input. Writing to "out" in place would destroy data.bin.
       link(d.file("data.bin").c_str(), d.file("out").c_str());
     },
     {"fwpack", "%/m.manifest", "%/out"},
     1,
     "is the input",
     "",
     inputs_unchanged},
    {"fwpack_output_is_folder",
     [](const temp_dir& d) {
       // The folder itself is an extra name, which is why this row checks inputs_unchanged and not
       // nothing_written.
       std::filesystem::create_directory(d.file("sub"));
     },
     {"fwpack", "%/m.manifest", "%/sub"},
     1,
     "not a regular file",
     "",
     inputs_unchanged},
    // Bounded reads.
    {"fwpack_data_dev_zero",
     [](const temp_dir& d) {
       // The device never reaches an end, so reading it until end of file would not finish; it has
       // to be refused by its type. The manifest is rewritten here, hence no check of the inputs
       // afterwards.
       d.write("m.manifest", "write /dev/zero at 0 +4K\n");
     },
     {"fwpack", "%/m.manifest", "%/out"},
     1,
     "m.manifest:1: cannot read /dev/zero: is a device, not a file",
     "",
     nullptr},
    {"fwpack_data_sparse_4gib_for_4kib",
     [](const temp_dir& d) {
       // truncate extends the empty file without storing data, so the test costs almost no disk
       // space. The size 0x100000000 is one more than 32 bits can hold: cut to 32 bits it would be
       // 0 and seem to fit in 4 KiB. The off_t makes the shift itself 64 bits wide.
       d.write("m.manifest", "write big.bin at 0 +4K\n");
       d.write("big.bin", "");
       truncate(d.file("big.bin").c_str(), off_t{1} << 32);
     },
     {"fwpack", "%/m.manifest", "%/out"},
     1,
     "m.manifest:1: 'big.bin' is 0x100000000 bytes, larger than its range of "
     "0x00001000 bytes",
     "",
     nullptr},
    {"fwpack_data_folder",
     [](const temp_dir& d) {
       // A folder can be opened for reading on Linux, and only the read fails; the expected
       // message names the kind of file instead.
       std::filesystem::create_directory(d.file("sub"));
       d.write("m.manifest", "write sub at 0 +4K\n");
     },
     {"fwpack", "%/m.manifest", "%/out"},
     1,
     "sub: is a folder, not a file",
     "",
     nullptr},
    {"fwpack_manifest_dev_zero",
     no_setup,
     {"fwpack", "/dev/zero", "%/out"},
     1,
     "/dev/zero: is a device",
     "",
     nullptr},
    {"fwpack_manifest_too_large",
     [](const temp_dir& d) {
       // 2 << 20 is 0x200000 bytes, twice the limit. The content is one long comment line, so it
       // is the size that the tool must object to.
       d.write("m.manifest", std::string(2 << 20, '#'));
     },
     {"fwpack", "%/m.manifest", "%/out"},
     1,
     "is 0x00200000 bytes, more than a manifest may be (1 MiB)",
     "",
     nullptr},
    // Entries that destroy each other.
    {"fwpack_later_write_erases_earlier_data",
     [](const temp_dir& d) {
       d.write("kernel.img", std::string(0x1fe00, 'K'));
       d.write("env.img", std::string(0x100, 'E'));
       d.write("m.manifest",
               "write kernel.img at 0x50000 +128K\n"
               "# the environment\n"
               "write env.img at 0x60000 +64K\n");
     },
     {"fwpack", "%/m.manifest", "%/out"},
     1,
     "m.manifest:3: erasing 0x00060000..0x000600ff destroys data that line 1 "
     "wrote ('kernel.img' at 0x00050000..0x0006fdff)",
     "",
     nullptr},
    {"fwpack_later_write_erases_earlier_blocks",
     [](const temp_dir& d) {
       // The same two writes with an erase size: now the erased range is rounded out to the whole
       // 64 KiB block, 0x60000..0x6ffff.
       d.write("kernel.img", std::string(0x1fe00, 'K'));
       d.write("env.img", std::string(0x100, 'E'));
       d.write("m.manifest",
               "write kernel.img at 0x50000 +128K\n"
               "write env.img at 0x60000 +64K\n");
     },
     {"fwpack", "--erase-size", "64K", "%/m.manifest", "%/out"},
     1,
     "m.manifest:2: erasing the blocks 0x00060000..0x0006ffff destroys data "
     "that line 1 wrote",
     "",
     nullptr},
    {"fwpack_later_erase_only_refused",
     [](const temp_dir& d) {
       // The second entry writes nothing, yet its erase of 0x0..0xffff takes the 15 bytes written
       // at 0x0 with it, so entries that only erase must be compared as well.
       d.write("m.manifest", "write data.bin at 0 +4K\nerase 0 +64K\n");
     },
     {"fwpack", "%/m.manifest", "%/out"},
     1,
     "m.manifest:2: erasing 0x00000000..0x0000ffff destroys data that line 1",
     "",
     nullptr},
    {"fwpack_erase_then_writes_inside_accepted",
     [](const temp_dir& d) {
       // Here the ranges overlap too, but the erase comes first, so no data is lost: the order
       // decides, not the overlap. The writes lie in separate 4 KiB blocks, at 0x10000 and 0x1000,
       // and need not be in ascending order.
       d.write("m.manifest",
               "erase 0 +128K\nwrite data.bin at 0x10000 +4K\n"
               "write data.bin at 0x1000 +4K\n");
     },
     {"fwpack", "--erase-size", "4K", "%/m.manifest", "%/out"},
     0,
     "",
     ": 3 entries",
     nullptr},
    // Messages.
    {"fwpack_nul_in_file_name",
     [](const temp_dir& d) {
       // The length 26 is given because the constructor taking only a pointer would stop at the
       // NUL, after 14 characters, and the byte under test would never reach the file.
       d.write("m.manifest", std::string("write data.bin\0x at 0 +4K\n", 26));
     },
     {"fwpack", "%/m.manifest", "%/out"},
     1,
     "m.manifest:1: a NUL byte",
     "",
     nullptr},
    {"fwpack_byte_order_mark_skipped",
     [](const temp_dir& d) {
       // The mark is glued to the first word, so unless it is skipped that word would no longer
       // read as "write".
       d.write("m.manifest", std::string("\xef\xbb\xbf") + kManifest);
     },
     {"fwpack", "%/m.manifest", "%/out"},
     0,
     "",
     ": 1 entry",
     nullptr},
    {"fwpack_plus_apart_from_length",
     [](const temp_dir& d) {
       // A space splits the length into two words. The message points at the lone '+', which says
       // more than a complaint about a surplus word.
       d.write("m.manifest", "write data.bin at 0 + 4K\n");
     },
     {"fwpack", "%/m.manifest", "%/out"},
     1,
     "m.manifest:1: '+' stands apart from its length",
     "",
     nullptr},
    {"fwpack_lower_case_suffixes",
     [](const temp_dir& d) {
       // 1m +1m is 0x100000..0x1fffff, clear of the first entry's 0x0..0xfff, so nothing but the
       // suffixes can fail.
       d.write("m.manifest", "write data.bin at 0 +4k\nerase 1m +1m\n");
     },
     {"fwpack", "%/m.manifest", "%/out"},
     0,
     "",
     ": 2 entries",
     nullptr},
    {"fwpack_help",
     no_setup,
     {"fwpack", "--help"},
     0,
     "",
     "usage: fwpack",
     nullptr},
    // An erase size of 0 is refused, not taken as no erase size (the
    // block checks off).
    {"fwpack_erase_size_zero",
     no_setup,
     {"fwpack", "--erase-size", "0", "%/m.manifest", "%/out"},
     2,
     "fwpack: bad erase size '0'",
     "",
     nothing_written},
    // fwpreview's inputs.
    {"fwpreview_input_dev_zero",
     no_setup,
     {"fwpreview", "/dev/zero"},
     2,
     "fwpreview: /dev/zero: is a device, not a file",
     "",
     nullptr},
    {"fwpreview_proc_mtd_dev_zero",
     no_setup,
     {"fwpreview", "--proc-mtd", "/dev/zero", "%/t.bin"},
     2,
     "fwpreview: /dev/zero: is a device",
     "",
     nullptr},
    {"fwpreview_proc_mtd_folder",
     no_setup,
     {"fwpreview", "--proc-mtd", "%", "%/t.bin"},
     2,
     ": is a folder",
     "",
     nullptr},
    {"fwpreview_proc_mtd_missing",
     no_setup,
     {"fwpreview", "--proc-mtd", "%/none.txt", "%/t.bin"},
     2,
     "none.txt: No such file or directory",
     "",
     nullptr},
    {"fwpreview_missing_input_named_once",
     no_setup,
     {"fwpreview", "%/nope.bin"},
     2,
     "nope.bin: No such file or directory",
     "",
     [](const temp_dir&, const tool_run& r, std::string* why) {
       *why = "the path is not named exactly once";
       // The first and the last occurrence coincide only when there is a single one. Two absent
       // results would be equal as well, but the err column already demands that the name is
       // there.
       return r.err.find("nope.bin") == r.err.rfind("nope.bin");
     }},
    {"fwpreview_svg_needs_proc_mtd",
     no_setup,
     {"fwpreview", "--svg", "%/plan.svg", "%/t.bin"},
     2,
     "--svg needs --proc-mtd",
     "",
     nothing_written},
    {"fwpreview_erase_size_needs_proc_mtd",
     no_setup,
     {"fwpreview", "--erase-size", "4K", "%/t.bin"},
     2,
     "--erase-size needs --proc-mtd",
     "",
     nullptr},
    // The running slot of an A/B run, and the environment's copies: a or
    // b only, two copies, never without the slot; a dump that is empty
    // is no copy. A table without slots is planned as ever.
    {"fwpreview_running_neither_slot",
     no_setup,
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--running", "c", "%/t.bin"},
     2,
     "--running takes a or b, not 'c'",
     "",
     nullptr},
    {"fwpreview_env_copy_needs_running",
     no_setup,
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--env-copy", "%/data.bin",
      "--env-copy", "%/data.bin", "%/t.bin"},
     2,
     "--env-copy needs --running a|b",
     "",
     nullptr},
    {"fwpreview_env_copy_once",
     no_setup,
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--running", "a", "--env-copy",
      "%/data.bin", "%/t.bin"},
     2,
     "--env-copy is given twice: copy 1, then copy 2",
     "",
     nullptr},
    {"fwpreview_env_copy_empty",
     [](const temp_dir& d) { d.write("empty.bin", ""); },
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--running", "a", "--env-copy",
      "%/empty.bin", "--env-copy", "%/data.bin", "%/t.bin"},
     2,
     "empty.bin: is empty",
     "",
     no_result_line},
    {"fwpreview_running_without_slots",
     no_setup,
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--running", "b", "%/t.bin"},
     0,
     "",
     "result: fwupdate places every entry, exit status 0",
     nullptr},
    {"fwpreview_help",
     no_setup,
     {"fwpreview", "--help"},
     0,
     "",
     "usage: fwpreview",
     nullptr},
    // The argument conventions both tools share: --version, a help that
    // describes every option, unknown options named, --opt=value, and --
    // ending the options.
    {"fwpack_version",
     no_setup,
     {"fwpack", "--version"},
     0,
     "",
     "fwpack " FWUPDATE_VERSION "\n",
     nothing_written},
    {"fwpreview_version",
     no_setup,
     {"fwpreview", "--version", "%/t.bin"},
     0,
     "",
     "fwpreview " FWUPDATE_VERSION "\n",
     nullptr},
    {"fwpack_help_every_option",
     no_setup,
     {"fwpack", "--help"},
     0,
     "",
     "Exit status: 0",
     [](const temp_dir&, const tool_run& r, std::string* why) {
       // The list is kept by hand: a new option is checked only once it is added here.
       return help_names(r,
                         {"--plain", "--erase-size", "--proc-mtd", "--json",
                          "-h", "--version"},
                         why);
     }},
    {"fwpreview_help_every_option",
     no_setup,
     {"fwpreview", "-h"},
     0,
     "",
     "Exit status: 0",
     [](const temp_dir&, const tool_run& r, std::string* why) {
       return help_names(
           r,
           {"--proc-mtd", "--erase-size", "--compatible", "--svg",
            "--flash-image", "--json", "--print-compatible", "-h", "--version"},
           why);
     }},
    {"fwpack_unknown_option_named",
     no_setup,
     {"fwpack", "--frob", "%/m.manifest", "%/out"},
     2,
     "fwpack: unknown option '--frob'; see fwpack --help\n",
     "",
     nothing_written},
    {"fwpreview_unknown_option_named",
     no_setup,
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--svgg=x.svg", "%/t.bin"},
     2,
     "fwpreview: unknown option '--svgg'; see fwpreview --help\n",
     "",
     nothing_written},
    {"fwpack_flag_given_a_value",
     no_setup,
     {"fwpack", "--plain=yes", "%/m.manifest", "%/out"},
     2,
     "fwpack: --plain takes no value; see fwpack --help",
     "",
     nothing_written},
    {"fwpreview_option_without_value",
     no_setup,
     {"fwpreview", "%/t.bin", "--proc-mtd"},
     2,
     "fwpreview: --proc-mtd needs a value; see fwpreview --help",
     "",
     no_result_line},
    {"fwpack_option_equals_value",
     [](const temp_dir& d) {
       // 0x40000 +64K is one whole erase block at the start of mtd1. The row also depends on '%'
       // being replaced in the middle of a word, as in --proc-mtd=%/mtd.txt.
       d.write("b.manifest", "write data.bin at 0x40000 +64K\n");
     },
     {"fwpack", "--proc-mtd=%/mtd.txt", "--erase-size=64K", "%/b.manifest",
      "%/out"},
     0,
     "",
     ", bound to the layout of ",
     nullptr},
    {"fwpreview_option_equals_value",
     no_setup,
     {"fwpreview", "--proc-mtd=%/mtd.txt", "--erase-size=mtd1=0x1000",
      "%/t.bin"},
     0,
     "",
     "  mtd1 /dev/mtd1 0x00040000 +0x00100000 erasesize 0x00001000 ",
     nullptr},
    {"fwpreview_empty_value_after_equals",
     no_setup,
     {"fwpreview", "--compatible=", "--proc-mtd", "%/mtd.txt", "%/t.bin"},
     2,
     "fwpreview: --compatible needs FILE or none, not an empty word",
     "",
     no_result_line},
    // After --, a word that looks like an option is an operand: here the
    // manifest's name, which does not exist.
    {"fwpack_double_dash_ends_options",
     no_setup,
     {"fwpack", "--", "--plain", "%/out"},
     1,
     "--plain",
     "",
     [](const temp_dir& d, const tool_run& r, std::string* why) {
       *why = "-- did not end the options: " + r.err;
       // The err column wants "--plain" named, which an unknown-option message would do too; the
       // absence of the word "option" shows that it was taken as a file name. nothing_written sets
       // its own *why, and runs only if the first test held.
       return r.err.find("option") == std::string::npos &&
              nothing_written(d, r, why);
     }},
    {"fwpreview_double_dash_ends_options",
     no_setup,
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--", "%/t.bin"},
     0,
     "",
     "result: fwupdate places every entry, exit status 0\n",
     nullptr},
    {"fwpreview_one_entry",
     no_setup,
     {"fwpreview", "%/t.bin"},
     0,
     "",
     "Image table well-formed: 1 entry,",
     nullptr},
    // fwpreview's outputs.
    {"fwpreview_svg_is_input",
     no_setup,
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--svg", "%/mtd.txt", "%/t.bin"},
     2,
     "is the input",
     "",
     nothing_written},
    {"fwpreview_svg_fifo",
     [](const temp_dir& d) { mkfifo(d.file("plan.svg").c_str(), 0644); },
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--svg", "%/plan.svg", "%/t.bin"},
     2,
     "not a regular file",
     "",
     [](const temp_dir& d, const tool_run& r, std::string* why) {
       // The FIFO is an extra name in the folder, so the inputs are compared instead of the list
       // of names.
       return inputs_unchanged(d, r, why) && no_result_line(d, r, why);
     }},
    // fwpreview tells the truth.
    {"fwpreview_dump_twice_the_flash",
     [](const temp_dir& d) {
       // /proc/mtd's partitions hold 0x140000 bytes; `cat /dev/mtd*` with
       // the mtdNro nodes gives twice that.
       d.write("dump.bin", std::string(2 * 0x140000, '\xff'));
     },
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--flash-image", "%/dump.bin",
      "%/t.bin"},
     2,
     "dump.bin: the flash image is 0x00280000 bytes, the partitions in ",
     "",
     no_result_line},
    {"fwpreview_dump_short",
     [](const temp_dir& d) {
       // One byte less than the 0x140000 of the listing: the size must match exactly, not just to
       // the block.
       d.write("dump.bin", std::string(0x13ffff, '\xff'));
     },
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--flash-image", "%/dump.bin",
      "%/t.bin"},
     2,
     "the flash image is 0x0013ffff bytes, the partitions in ",
     "",
     no_result_line},
    {"fwpreview_dump_missing",
     no_setup,
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--flash-image", "%/none.bin",
      "%/t.bin"},
     2,
     "none.bin",
     "",
     no_result_line},
    {"fwpreview_dump_of_the_flash",
     [](const temp_dir& d) {
       // The size matches mtd.txt, and 0xff is what erased flash reads as. The prediction must
       // come after the result line, so the expected text spans both.
       d.write("dump.bin", std::string(0x140000, '\xff'));
     },
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--flash-image", "%/dump.bin",
      "%/t.bin"},
     0,
     "",
     "result: fwupdate places every entry, exit status 0\n"
     "on the flash image:\n",
     nullptr},
    {"fwpreview_erasesize_column_zero",
     [](const temp_dir& d) {
       // mtd1, the target of the entry in t.bin, gets erase size 0. The two statuses in the text
       // belong to the updater: -2 is cut to eight bits by exit, giving 254. fwpreview itself ends
       // with 1, as for any run it predicts to fail.
       d.write("mtd.txt",
               "dev:    size   erasesize  name\n"
               "mtd0: 00040000 00010000 \"u-boot\"\n"
               "mtd1: 00100000 00000000 \"kernel\"\n");
     },
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "%/t.bin"},
     1,
     "",
     "  '/dev/mtd1' isn't a MTD Flash device\n"
     "result: fwupdate stops at index:0, status -2, exit status 254\n",
     nullptr},
    // A listing whose lines do not name mtd0, mtd1, ... in order: the
    // updater refuses it before any device, and the tools with it.
    {"fwpreview_listing_without_header",
     [](const temp_dir& d) {
       // The status is 1 and not 2 because this is a prediction: the updater would refuse the same
       // listing. The text names /proc/mtd, as the updater would, instead of the path of the copy.
       d.write("mtd.txt",
               "mtd0: 00040000 00010000 \"u-boot\"\n"
               "mtd1: 00100000 00010000 \"kernel\"\n");
     },
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "%/t.bin"},
     1,
     "",
     "plan:\n/proc/mtd: line 1 is a device's line, not the header.\n"
     "Create MTD information failed!\n"
     "result: fwupdate refuses the listing before any device, status -1, "
     "exit status 255\n",
     nullptr},
    {"fwpreview_listing_label_gaps",
     [](const temp_dir& d) {
       // The second device line is the third line of the file, and a device's number must equal
       // its position, so mtd2 stands where mtd1 belongs.
       d.write("mtd.txt",
               "dev:    size   erasesize  name\n"
               "mtd0: 00040000 00010000 \"u-boot\"\n"
               "mtd2: 00100000 00010000 \"kernel\"\n");
     },
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "%/t.bin"},
     1,
     "",
     "/proc/mtd: line 3 is labelled 'mtd2:', not 'mtd1:'.\n"
     "Create MTD information failed!\n",
     nullptr},
    {"fwpack_listing_renumbered",
     [](const temp_dir& d) {
       // The numbers rise without a gap but start at 1, so a check for consecutive labels alone
       // would let this pass.
       d.write("r.txt",
               "dev:    size   erasesize  name\n"
               "mtd1: 00040000 00010000 \"u-boot\"\n"
               "mtd2: 00100000 00010000 \"kernel\"\n");
     },
     {"fwpack", "--proc-mtd", "%/r.txt", "%/m.manifest", "%/out"},
     1,
     "r.txt: line 2 is labelled 'mtd1:', not 'mtd0:'",
     "",
     no_output},
    {"fwpack_listing_without_header",
     [](const temp_dir& d) {
       // The same fault as in the fwpreview row above, but fwpack names the file it was given,
       // where fwpreview quotes the updater.
       d.write("r.txt",
               "mtd0: 00040000 00010000 \"u-boot\"\n"
               "mtd1: 00100000 00010000 \"kernel\"\n");
     },
     {"fwpack", "--proc-mtd", "%/r.txt", "%/m.manifest", "%/out"},
     1,
     "r.txt: line 1 is a device's line, not the header",
     "",
     no_output},
    {"fwpack_binding_of_nothing",
     [](const temp_dir& d) { d.write("e.manifest", "\n"); },
     {"fwpack", "--proc-mtd", "%/mtd.txt", "%/e.manifest", "%/out"},
     1,
     "mtd.txt: the update touches no partition and names no compatible "
     "string: the binding would record nothing",
     "",
     no_output},
    // An empty word names no file: no silent "not given".
    {"fwpreview_compatible_empty",
     no_setup,
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--compatible", "", "%/t.bin"},
     2,
     "fwpreview: --compatible needs FILE or none, not an empty word",
     "",
     no_result_line},
    {"fwpreview_proc_mtd_empty",
     no_setup,
     {"fwpreview", "--proc-mtd", "", "%/t.bin"},
     2,
     "fwpreview: --proc-mtd needs a file name, not an empty word",
     "",
     no_result_line},
    {"fwpreview_svg_names_with_control_bytes",
     [](const temp_dir& d) {
       // The names cover each kind of byte: 0x01 and 0x1b are control bytes, 0xff never occurs in
       // UTF-8, the 0xc3 before the quote lacks its second byte, and 0xc3 0xa9 is a valid pair.
       // '<' and '>' test the markup's own escaping.
       d.write("mtd.txt",
               "dev:    size   erasesize  name\n"
               "mtd0: 00040000 00010000 \"a\x01<b>\xff\xc3\"\n"
               "mtd1: 00100000 00010000 \"k\xc3\xa9rnel\x1b[31m\"\n");
     },
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--svg", "%/plan.svg", "%/t.bin"},
     0,
     "",
     "",
     [](const temp_dir& d, const tool_run& r, std::string* why) {
       const std::string svg = file_bytes_or_empty(d.file("plan.svg"));
       *why = "raw control or non-UTF-8 bytes in the SVG";
       // The valid pair stays as it is in the SVG, while control and broken bytes become visible
       // \xNN text; XML 1.0 does not allow raw 0x01 or 0x1b. The '<' that ends each searched text
       // begins the next tag, which proves that the name stops there.
       if (svg.find_first_of(std::string("\x01\x1b\xff", 3)) !=
               std::string::npos ||
           svg.find("a\\x01&lt;b&gt;\\xff\\xc3<") == std::string::npos ||
           svg.find("k\xc3\xa9rnel\\x1b[31m<") == std::string::npos)
         return false;
       // The text shows them as the updater's report does: every byte
       // but printable ASCII escaped.
       *why = "raw control bytes in the preview's text: " + r.out;
       // The set has 0xc3 in addition, because the text output escapes even the valid pair that
       // the SVG keeps.
       return r.out.find_first_of(std::string("\x01\x1b\xff\xc3", 4)) ==
                  std::string::npos &&
              r.out.find(" \"a\\x01<b>\\xff\\xc3\"\n") != std::string::npos &&
              r.out.find(" \"k\\xc3\\xa9rnel\\x1b[31m\"\n") !=
                  std::string::npos;
     }},
    {"fwpreview_entries_destroy_each_other",
     [](const temp_dir& d) {
       // 0x1fe00 bytes at 0x50000, then 0x100 bytes at 0x60000: the
       // second entry erases the block 0x60000..0x6ffff.
       write_table(d, "t.bin",
                   {{0x12345678, 0, 0x1fe00, 0x50000, 0x6ffff},
                    {0x12345678, 0x1fe00, 0x100, 0x60000, 0x6ffff}},
                   0x1ff00);
     },
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "--svg", "%/plan.svg", "%/t.bin"},
     1,
     "",
     "  erasing 0x00060000..0x0006ffff destroys data that index:0 wrote at "
     "0x00050000..0x0006fdff\n"
     "result: the flash ends up wrong: index:20 erases data that index:0 "
     "wrote, though fwupdate exits 0\n",
     [](const temp_dir& d, const tool_run&, std::string* why) {
       *why = "the SVG does not show the overlap";
       // Entries go by their byte offset among the entries, so the second one is 20 and not 1. The
       // SVG has to be written although the tool exits with 1: a predicted failure is a result,
       // not an error.
       return file_bytes_or_empty(d.file("plan.svg"))
                  .find("id=\"overlap-20\"") != std::string::npos;
     }},
    // fwpreview given another file than an update: its kind named, exit
    // status 2, nothing decoded.
    {"fwpreview_given_manifest",
     no_setup,
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "%/m.manifest"},
     2,
     "m.manifest: is text, a manifest perhaps (fwpack packs a manifest into a "
     "table), not an update: fwpreview reads the fwupdate executable that "
     "build-update.sh builds, or the table that fwpack packs",
     "",
     no_result_line},
    {"fwpreview_given_listing",
     no_setup,
     {"fwpreview", "%/mtd.txt"},
     2,
     "mtd.txt: is a copy of /proc/mtd (give it as --proc-mtd FILE), not an "
     "update",
     "",
     no_result_line},
    {"fwpreview_given_squashfs",
     [](const temp_dir& d) {
       // The explicit length 8 keeps the NUL bytes that follow the four-letter signature.
       d.write("x.img", std::string("hsqs\x05\x00\x00\x00", 8) +
                            std::string(4096, '\0'));
     },
     {"fwpreview", "--proc-mtd", "%/mtd.txt", "%/x.img"},
     2,
     "x.img: is a squashfs image, not an update",
     "",
     no_result_line},
    {"fwpreview_given_mender_artifact",
     [](const temp_dir& d) {
       // Two 512-byte blocks of zeros, with only the fields that identify a tar archive filled in:
       // the member's name at byte 0 and the "ustar" magic, with its NUL, at byte 257. replace
       // keeps the length because each piece is as long as what it replaces.
       std::string tar(1024, '\0');
       tar.replace(0, 7, "version");
       tar.replace(257, 6, std::string("ustar\0", 6));
       d.write("x.mender", tar);
     },
     {"fwpreview", "%/x.mender"},
     2,
     "x.mender: is a tar archive (a Mender artifact is one), not an update",
     "",
     no_result_line},
    {"fwpreview_given_swu",
     [](const temp_dir& d) {
       // "070701" is the magic of the cpio "newc" format; the rest is filler digits. The whole
       // file is printable text, so the archive must be recognised before the guess that text is a
       // manifest.
       d.write("x.swu", "0707010000000100" + std::string(600, '0'));
     },
     {"fwpreview", "%/x.swu"},
     2,
     "x.swu: is a cpio archive (an SWUpdate .swu image is one), not an update",
     "",
     no_result_line},
    // Bytes of no known kind and no text are read as a table, as before:
    // erased flash holds no NUL, and is no manifest.
    {"fwpreview_erased_flash_read_as_table",
     [](const temp_dir& d) { d.write("x.bin", std::string(600, '\xff')); },
     {"fwpreview", "%/x.bin"},
     1,
     "",
     "Image table refused: index:500 lies outside the 512-byte table area",
     nullptr},
};

// Needs no members: everything a case uses is in its row or local to the test body.
class HostileInput : public ::testing::TestWithParam<hostile_case> {};

// The checks are EXPECT, so one run reports a wrong status, a wrong message and a damaged file
// together.
TEST_P(HostileInput, RefusedOrDoneWithoutHarm) {
  const hostile_case& c = GetParam();
  temp_dir d;
  // run_tool gets a folder of its own, so nothing it keeps there shows up in the names counted in
  // d.
  temp_dir scratch;
  // With an empty path "%/out" would turn into "/out" and the tools would work in the root folder,
  // so the test must stop here and not merely note a failure.
  ASSERT_FALSE(d.path().empty());
  ASSERT_FALSE(scratch.path().empty());
  // This order lets a row's setup replace m.manifest, mtd.txt or t.bin with its own version.
  basic(d);
  c.setup(d);
  std::vector<std::string> args;
  // Taken by value, since the row is const and the replacement edits the word.
  for (std::string arg : c.args) {
    // Searches from the start again after each replacement, so a word may hold several '%'. The
    // loop ends only because the folder's path holds no '%' itself.
    for (size_t at; (at = arg.find('%')) != std::string::npos;)
      arg.replace(at, 1, d.path());
    args.push_back(arg);
  }
  // The rows use short names; the macros supply the programs to run. Any first word other than
  // "fwpack" runs fwpreview.
  args[0] = args[0] == "fwpack" ? FWPACK : FWPREVIEW;
  const tool_run run = run_tool(args, scratch);
  EXPECT_EQ(run.status, c.status) << run.err;
  if (*c.err)
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  else
    EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  std::string why;
  // Rows with nullptr are judged by status and output alone. The check runs last because it looks
  // at what the tool left in the folder, and it fills why before the message is streamed.
  if (c.after) {
    EXPECT_TRUE(c.after(d, run, &why)) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         HostileInput,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<hostile_case>& p) {
                           // Without this the tests would be numbered, and inserting a row would
                           // rename all those after it. With it a single case can be picked by
                           // name in a test filter.
                           return std::string(p.param.name);
                         });

}  // namespace
