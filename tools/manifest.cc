/*
 * Parses the text manifest that describes an image: write and erase entries, options, and the slot
 * and environment ranges of an A/B update. manifest_read loads the file and hands it to
 * manifest_parse, which resets the result, splits each line into words and passes them to the
 * parser for the line's first word. Those parsers share parse_range, which moves a word index
 * along, and report failure as -1 with a bare message that manifest_parse prefixes with file and
 * line. Rules that span several lines are checked after the last one, once manifest_expand_slots
 * has succeeded.
 */
#include "manifest.h"

#include <cinttypes>
#include <cstdio>

#include "boot_slot.h"
#include "compatible_string.h"
#include "flash_layout.h"
#include "input_file.h"
#include "manifest_slots.h"
#include "numbers.h"
#include "text_format.h"

namespace {

// The words of one line, comment removed.
std::vector<std::string_view> split_words(std::string_view line) {
  // The '#' is looked for before the words are split, so it starts a comment even inside a word:
  // 'a#b' reads as 'a'.
  if (const size_t hash = line.find('#'); hash != std::string_view::npos)
    line = line.substr(0, hash);
  // The words are views into the manifest text, so whatever has to outlive the parse is copied
  // into a std::string. They are never empty, which lets later code look at word[0] without a
  // test.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    // Taking '\r' as a blank lets files with CRLF line ends parse like any other.
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
      ++i;
    const size_t begin = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' &&
           line[i] != '\r')
      ++i;
    if (i > begin)
      words.push_back(line.substr(begin, i - begin));
  }
  return words;
}

// 'word', built by appending: GCC 12 misreads operator+ chains at -O3.
std::string quoted(std::string_view word) {
  std::string s;
  s += '\'';
  s.append(word);
  s += '\'';
  return s;
}

int number(std::string_view word, uint32_t* value, std::string* message) {
  switch (parse_u32(word, value)) {
    case kNumberOk:
      return 0;
    case kNumberTooLarge:
      *message = quoted(word).append(" does not fit in 32 bits");
      return -1;
    // Setting bit 0x20 folds capital letters to small ones, so the 'B' of '64KB' (0x42) is tested
    // as 'b' (0x62).
    default:
      *message = quoted(word).append(" is not a number");
      // "4MiB", "64KB", "1G": a size with a unit the parser does not take.
      if (!word.empty() && word[0] >= '0' && word[0] <= '9' &&
          ((word.back() | 0x20) >= 'a' && (word.back() | 0x20) <= 'z'))
        message->append(": sizes take K or M (64K, 4M), nothing after them");
      return -1;
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A word that names (a partition, a slot's range) rather than gives a
// range.
bool is_name(std::string_view word) {
  // The order of tests matters to parse_range: '0x1000', '+4M' and 'a..b' are not names and go to
  // the number parser, while 'kernel' is looked up as a partition. The word must not be empty.
  return !is_digit(word[0]) && word[0] != '+' &&
         word.find("..") == std::string_view::npos;
}

// Where a range's words may name a partition: the listing, and whether
// names are taken at all (not inside a slot, whose ranges are offsets).
struct range_names {
  const flash_layout* layout;
  bool allowed;
};

// Declared ahead because parse_range and parse_named_range call each other. The default for names
// refuses partition names, which is what the range inside a partition needs.
int parse_range(const std::vector<std::string_view>& words,
                size_t* at,
                uint32_t* start,
                uint32_t* end,
                std::string* message,
                range_names names = {nullptr, false},
                std::string* partition = nullptr);

// The range at words[*at] that names a partition: NAME (the whole
// partition), or NAME and a range inside it, from its start. 0, or -1
// with *message.
int parse_named_range(const std::vector<std::string_view>& words,
                      size_t* at,
                      uint32_t* start,
                      uint32_t* end,
                      std::string* message,
                      const range_names& names,
                      std::string* partition) {
  const std::string_view name = words[*at];
  if (!names.allowed) {
    *message = quoted(name).append(
        ": a range in a slot is an offset from the slot's start, e.g. "
        "'slot 0 +4M'");
    return -1;
  }
  if (!names.layout) {
    *message = quoted(name).append(
        " names a partition: give --proc-mtd FILE, a copy of the device's "
        "/proc/mtd, to place it");
    return -1;
  }
  const partition_info* found = nullptr;
  std::string listed;
  // The loop goes on after a match, so that a second partition of the same name is found and
  // refused rather than the first one silently winning. It also collects the names for the message
  // below.
  for (const partition_info& info : names.layout->partitions) {
    listed += (listed.empty() ? "" : ", ") + info.name;
    if (info.name != name)
      continue;
    if (found) {
      *message = quoted(name).append(
          " names two partitions in the /proc/mtd copy: give the range in "
          "flash addresses");
      return -1;
    }
    found = &info;
  }
  if (!found) {
    *message = quoted(name).append(
                   " is no partition in the /proc/mtd copy, which lists ") +
               listed;
    return -1;
  }
  ++*at;
  // The partition's end is exclusive while a range's end is inclusive, hence size - 1 below. An
  // empty partition is refused first, or that subtraction would wrap to 0xffffffff.
  const uint32_t base = found->mtd->start;
  const uint32_t size = found->mtd->end - base;
  if (size == 0) {
    *message = quoted(name).append(" is an empty partition");
    return -1;
  }
  uint32_t first = 0;
  uint32_t last = size - 1;
  // Only a word that starts with a digit is taken as the range inside the partition; anything
  // else, such as 'reservations', is left for the caller. The digit also means the nested
  // parse_range cannot come back here. For a partition at 0x40000, '0x1000 +0x1000' gives first
  // 0x1000 and last 0x1fff, so the result is 0x41000 to 0x41fff.
  if (*at < words.size() && is_digit(words[*at][0])) {
    if (parse_range(words, at, &first, &last, message) != 0)
      return -1;
    // parse_range has made sure that first is not above last, so testing last is enough to keep
    // both inside the partition.
    if (last >= size) {
      *message = format(
          "0x%08x..0x%08x reaches past partition %s, of 0x%08x bytes: the "
          "range after its name is from its start",
          first, last, found->name.c_str(), size);
      return -1;
    }
  }
  *start = base + first;
  *end = base + last;
  // The name is recorded only when the range came from a partition; a plain numeric range leaves
  // *partition as it was.
  if (partition)
    *partition = found->name;
  return 0;
}

// Reads the range at words[*at] (START..END, START +LENGTH, or a
// partition's name and what follows it) and moves *at past it.
int parse_range(const std::vector<std::string_view>& words,
                size_t* at,
                uint32_t* start,
                uint32_t* end,
                std::string* message,
                range_names names,
                std::string* partition) {
  // Returns 0 with *start and *end set, the end inclusive, or -1 with *message. On failure *at and
  // *start may already have changed, so callers give up at once.
  if (*at >= words.size()) {
    *message = "missing range: expected START..END or START +LENGTH";
    return -1;
  }
  const std::string_view word = words[*at];
  if (is_name(word))
    return parse_named_range(words, at, start, end, message, names, partition);
  ++*at;
  // START..END is a single word, so blanks around the dots are not accepted. Equal ends are
  // allowed and mean one byte.
  if (const size_t dots = word.find(".."); dots != std::string_view::npos) {
    uint32_t last = 0;
    if (number(word.substr(0, dots), start, message) != 0 ||
        number(word.substr(dots + 2), &last, message) != 0)
      return -1;
    if (last < *start) {
      *message =
          format("range 0x%08x..0x%08x ends before it starts", *start, last);
      return -1;
    }
    // For 0xffffffff the first address after the range would be 0x100000000, which does not fit in
    // 32 bits. The START +LENGTH form below keeps to the same limit.
    if (last == UINT32_MAX) {
      *message = format(
          "range 0x%08x..0x%08x wraps: a range must end "
          "below 0xffffffff",
          *start, last);
      return -1;
    }
    *end = last;
    return 0;
  }
  if (number(word, start, message) != 0)
    return -1;
  // A lone '+' gets its own message, since the general one for a missing length would hide the
  // small slip of a blank too many.
  if (*at < words.size() && words[*at] == "+") {
    *message =
        "'+' stands apart from its length: write START +LENGTH, e.g. "
        "'0x40000 +64K'";
    return -1;
  }
  if (*at >= words.size() || words[*at].empty() || words[*at][0] != '+') {
    *message = "missing range: expected START..END or START +LENGTH";
    return -1;
  }
  uint32_t length = 0;
  if (number(words[*at].substr(1), &length, message) != 0)
    return -1;
  ++*at;
  if (length == 0) {
    *message = format("range 0x%08x +0 is empty", *start);
    return -1;
  }
  // The sum is done in 64 bits: 0xffff0000 +0x20000 ends at 0x10000ffff and is refused, where 32
  // bits would give 0xffff, an end before the start. The length is not 0 here, so subtracting 1
  // cannot wrap.
  const uint64_t last = uint64_t{*start} + length - 1;
  if (last >= UINT32_MAX) {
    *message = format(
        "range 0x%08x +0x%x wraps: a range must end below "
        "0xffffffff",
        *start, length);
    return -1;
  }
  *end = static_cast<uint32_t>(last);
  return 0;
}

std::string resolve(std::string_view base_dir, std::string_view file) {
  // An absolute name, or any name when there is no base directory, is used as it stands. Otherwise
  // 'out' and 'a.bin' join to 'out/a.bin', with one slash whether or not the base ends in one.
  if (file[0] == '/' || base_dir.empty())
    return std::string(file);
  std::string path(base_dir);
  if (path.back() != '/')
    path += '/';
  path += file;
  return path;
}

// One statement. 0 with *entry filled, or -1 with *message.
int parse_statement(const std::vector<std::string_view>& words,
                    std::string_view base_dir,
                    const flash_layout* layout,
                    manifest_entry* entry,
                    std::string* message) {
  // The index at points to the next unread word. The 'write' branch moves it past the file name
  // and 'at'; for 'erase' the range follows directly, so it stays at 1.
  size_t at = 1;
  if (words[0] == "write") {
    if (words.size() < 2) {
      *message = "write: missing file name";
      return -1;
    }
    entry->erase_only = false;
    entry->file = std::string(words[1]);
    // The name as written is kept in file, for messages, while path is the one resolved against
    // the manifest's directory.
    entry->path = resolve(base_dir, words[1]);
    if (words.size() < 3 || words[2] != "at") {
      *message = "write " + entry->file + ": expected 'at' and the range";
      return -1;
    }
    at = 3;
  } else if (words[0] == "erase") {
    entry->erase_only = true;
  } else {
    *message = "unknown statement " + quoted(words[0]) +
               ": expected 'write', 'erase', 'slot' or 'environment'";
    return -1;
  }
  // Setting slot to 0 also turns partition names off in the parse_range call below, because ranges
  // in a slot are offsets from its start.
  if (at < words.size() && words[at] == "slot") {
    entry->slot = 0;
    ++at;
    // A word that is no range names the slot's range written into.
    if (at < words.size() && is_name(words[at])) {
      entry->slot_range_name = std::string(words[at++]);
      // With nothing after the name but 'reservations', the entry covers the whole named range.
      // kWholeSlotRange marks that, and the test below then skips parse_range, as there are no
      // range words to read.
      if (at == words.size() || words[at] == "reservations") {
        entry->start = 0;
        entry->end = kWholeSlotRange;
      }
    }
  }
  if (entry->end != kWholeSlotRange &&
      parse_range(words, &at, &entry->start, &entry->end, message,
                  {layout, entry->slot != 0}, &entry->partition) != 0)
    return -1;
  entry->reservations = kDefaultReservations;
  if (at < words.size() && words[at] == "reservations") {
    if (at + 1 >= words.size()) {
      *message = "reservations: missing value";
      return -1;
    }
    if (number(words[at + 1], &entry->reservations, message) != 0)
      return -1;
    at += 2;
  }
  // Words left over are an error, so a misspelt 'reservations' cannot be dropped without notice.
  if (at < words.size()) {
    *message = "unexpected " + quoted(words[at]) + " after the entry";
    return -1;
  }
  return 0;
}

// "option release N": decimal digits, 1 to 4294967295.
int parse_release(const std::vector<std::string_view>& words,
                  int line,
                  manifest* out,
                  std::string* message) {
  uint64_t n = 0;
  bool digits = words.size() == 3 && !words[2].empty();
  // The test of n before each step keeps the 64-bit value from overflowing on long input: n is at
  // most 4294967295 when it is multiplied by 10. For 4294967296 the last digit still passes, and
  // the check after the loop refuses the result. Leading zeros are accepted, so '007' is 7.
  for (size_t k = 0; digits && k < words[2].size(); ++k) {
    const char c = words[2][k];
    digits = c >= '0' && c <= '9' && n <= UINT32_MAX;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || n == 0 || n > UINT32_MAX) {
    *message =
        "expected 'option release N', N a decimal number from 1 to "
        "4294967295";
    return -1;
  }
  // Lines are counted from 1, so a release_line of 0 means the option has not been given yet.
  if (out->release_line != 0) {
    *message = format("option release is set again: line %d set it already",
                      out->release_line);
    return -1;
  }
  out->release = static_cast<uint32_t>(n);
  out->release_line = line;
  return 0;
}

// "option verify off" or "option skip-unchanged off": the sealed table's
// flags, both on unless turned off. "option compatible STRING": the
// device-tree compatible string the updater requires. "option release N"
// and "option downgrade on|off": the version floor. "option retry
// on|off": an A/B update armed again after a fall-back. An option given
// twice is refused, whether the second repeats or contradicts the first:
// neither silently wins.
int parse_option(const std::vector<std::string_view>& words,
                 int line,
                 manifest* out,
                 std::string* message) {
  if (words.size() >= 2 && words[1] == "release")
    return parse_release(words, line, out, message);
  if (words.size() >= 2 && words[1] == "compatible") {
    if (words.size() != 3) {
      *message = "expected 'option compatible STRING'";
      return -1;
    }
    if (out->compatible_line != 0) {
      *message = format(
          "option compatible is set again: line %d set it "
          "already",
          out->compatible_line);
      return -1;
    }
    *message = compatible_string_problem(words[2]);
    if (!message->empty())
      return -1;
    out->compatible = std::string(words[2]);
    out->compatible_line = line;
    return 0;
  }
  if (words.size() != 3 || (words[2] != "off" && words[2] != "on") ||
      (words[1] != "verify" && words[1] != "skip-unchanged" &&
       words[1] != "downgrade" && words[1] != "retry")) {
    *message =
        "expected 'option verify on|off', 'option skip-unchanged on|off', "
        "'option compatible STRING', 'option release N', 'option "
        "downgrade on|off' or 'option retry on|off'";
    return -1;
  }
  // The number is an index into both arrays below, so their order must match it. The words were
  // checked above, which leaves 'skip-unchanged' as the only one that can reach 1.
  const int which = words[1] == "verify"      ? 0
                    : words[1] == "downgrade" ? 2
                    : words[1] == "retry"     ? 3
                                              : 1;
  int* const lines[] = {&out->verify_line, &out->skip_unchanged_line,
                        &out->downgrade_line, &out->retry_line};
  bool* const values[] = {&out->verify, &out->skip_unchanged, &out->downgrade,
                          &out->retry};
  // The stored line, not the value, tells whether the option was given: verify is true by default,
  // so its value could not show an earlier 'option verify on'.
  if (*lines[which] != 0) {
    *message = format("option %s is set again: line %d set it already",
                      std::string(words[1]).c_str(), *lines[which]);
    return -1;
  }
  *lines[which] = line;
  *values[which] = words[2] == "on";
  return 0;
}

// The pointer leads into the slot_ranges vector, so a later push_back may leave it dangling.
manifest_slot_range* find_slot_range(manifest* m, std::string_view name) {
  for (manifest_slot_range& r : m->slot_ranges)
    if (r.name == name)
      return &r;
  return nullptr;
}

// "slot a|b NAME at RANGE": one of a slot's named ranges, each name once
// in each slot.
int parse_named_slot_range(const std::vector<std::string_view>& words,
                           int line,
                           const flash_layout* layout,
                           manifest* out,
                           std::string* message) {
  // parse_slot_line has already checked that the second word is 'a' or 'b' and the fourth is 'at'.
  // That 'at' tells this form from 'slot a NAME RANGE', where NAME is a partition.
  const int k = words[1] == "b" ? 1 : 0;
  const char slot = kSlotNames[k];
  const std::string_view name = words[2];
  if (!is_name(name)) {
    *message = quoted(name).append(
        " is no name for a slot's range: a name does not start with a "
        "digit or '+' and holds no '..'");
    return -1;
  }
  // One slot cannot mix a nameless range with named ones. Only slot k is looked at here, so the
  // other slot does not affect this check.
  const manifest_slot_range* one = find_slot_range(out, "");
  if (one && one->in[k].line != 0) {
    *message = format(
        "slot %c is one range, given at line %d: a slot of several ranges "
        "names each of them, 'slot %c NAME at RANGE'",
        slot, one->in[k].line, slot);
    return -1;
  }
  manifest_slot_range* named = find_slot_range(out, name);
  if (named && named->in[k].line != 0) {
    *message =
        format("slot %c names the range '%s' again: line %d named it already",
               slot, named->name.c_str(), named->in[k].line);
    return -1;
  }
  manifest_range range;
  // The range starts after 'slot', the letter, the name and 'at'. If nothing follows, parse_range
  // reports the missing range.
  size_t at = 4;
  if (parse_range(words, &at, &range.start, &range.end, message, {layout, true},
                  &range.partition) != 0)
    return -1;
  if (at < words.size()) {
    *message = "unexpected " + quoted(words[at]) + " after the range";
    return -1;
  }
  range.line = line;
  // The first slot to use a name creates the shared entry, and the other slot later fills its own
  // half of it. The pointer is taken after push_back, which may move the vector's elements.
  if (!named) {
    out->slot_ranges.push_back({std::string(name), {}});
    named = &out->slot_ranges.back();
  }
  named->in[k] = range;
  // The slot's first named range also goes into slots[k]. Its line is then no longer 0, so a later
  // 'slot a RANGE' without a name is refused by parse_slot_line.
  if (out->slots[k].line == 0)
    out->slots[k] = range;
  return 0;
}

// "slot a RANGE", "slot b RANGE" or "environment RANGE RANGE", each once;
// "slot a|b NAME at RANGE", each name once in each slot.
int parse_slot_line(const std::vector<std::string_view>& words,
                    int line,
                    const flash_layout* layout,
                    manifest* out,
                    std::string* message) {
  const bool env = words[0] == "environment";
  size_t at = 1;
  manifest_range* range = out->environment;
  if (!env) {
    if (words.size() < 2 || (words[1] != "a" && words[1] != "b")) {
      *message = "expected 'slot a RANGE' or 'slot b RANGE'";
      return -1;
    }
    if (words.size() >= 4 && words[3] == "at")
      return parse_named_slot_range(words, line, layout, out, message);
    range = &out->slots[words[1] == "b" ? 1 : 0];
    at = 2;
  }
  // For the environment only the first copy is tested, which is enough because both copies are
  // given on one line.
  if (range->line != 0) {
    *message = format("%s is named again: line %d named it already",
                      env ? "the environment" : "the slot", range->line);
    // The common mistake: a second range of the slot.
    if (!env)
      message->append(format(
          "; a slot of several ranges names each of them, 'slot %c NAME at "
          "RANGE'",
          words[1][0]));
    return -1;
  }
  // Each parse_range call leaves at on the word after its range. In 'environment 0x40000 +0x10000
  // 0x50000 +0x10000 flags counter' at goes from 1 to 3 to 5, where 'flags' is found, and the
  // copies are 0x40000 to 0x4ffff and 0x50000 to 0x5ffff.
  for (int k = 0; k < (env ? 2 : 1); ++k) {
    if (parse_range(words, &at, &range[k].start, &range[k].end, message,
                    {layout, true}, &range[k].partition) != 0)
      return -1;
    range[k].line = line;
  }
  // A slot given as one range is kept in slot_ranges too, under an entry without a name that slots
  // a and b share, so both ways of writing a slot end up in the same list.
  if (!env) {
    manifest_slot_range* one = find_slot_range(out, "");
    if (!one) {
      out->slot_ranges.push_back({});
      one = &out->slot_ranges.back();
    }
    one->in[words[1] == "b" ? 1 : 0] = *range;
  }
  // The flags word is optional; without it env_active_obsolete keeps the false that manifest_parse
  // set.
  if (env && at < words.size() && words[at] == "flags") {
    if (at + 1 >= words.size() ||
        (words[at + 1] != "counter" && words[at + 1] != "active-obsolete")) {
      *message =
          "expected 'flags counter' (U-Boot's SPI flash, NAND, MMC and UBI "
          "environments) or 'flags active-obsolete' (its parallel-NOR "
          "environment) after the copies";
      return -1;
    }
    out->env_active_obsolete = words[at + 1] == "active-obsolete";
    at += 2;
  }
  if (at < words.size()) {
    *message = "unexpected " + quoted(words[at]) + " after the range";
    return -1;
  }
  return 0;
}

}  // namespace

std::string manifest_error(std::string_view name,
                           int line,
                           std::string_view message) {
  return std::string(name) + ":" + std::to_string(line) + ": " +
         std::string(message);
}

int manifest_parse(std::string_view name,
                   std::string_view text,
                   std::string_view base_dir,
                   manifest* out,
                   std::string* error,
                   const flash_layout* layout) {
  out->name = std::string(name);
  // Everything is reset here, so the same manifest can be parsed into again and no line number
  // from an earlier run makes an option look repeated. After a failure *out is left partly filled.
  out->entries.clear();
  // A byte-order mark that an editor put at the start is not a word.
  if (text.substr(0, 3) == "\xef\xbb\xbf")
    text.remove_prefix(3);
  out->verify = true;
  out->skip_unchanged = true;
  out->verify_line = out->skip_unchanged_line = 0;
  out->compatible.clear();
  out->compatible_line = 0;
  out->slots[0] = out->slots[1] = {};
  out->slot_ranges.clear();
  out->environment[0] = out->environment[1] = {};
  out->env_active_obsolete = false;
  out->release = 0;
  out->release_line = 0;
  out->downgrade = false;
  out->downgrade_line = 0;
  out->retry = false;
  out->retry_line = 0;
  int line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // The last line may lack a newline; the text then becomes empty and the loop ends.
    text = newline == std::string_view::npos ? std::string_view{}
                                             : text.substr(newline + 1);
    // The whole line is searched before the comment is cut off, so a NUL in a comment is refused
    // as well.
    if (line.find('\0') != std::string_view::npos) {
      *error = manifest_error(name, line_number,
                              "a NUL byte: the manifest must be text");
      return -1;
    }
    const std::vector<std::string_view> words = split_words(line);
    if (words.empty())
      continue;
    if (words[0] == "slot" || words[0] == "environment") {
      std::string message;
      if (parse_slot_line(words, line_number, layout, out, &message) != 0) {
        *error = manifest_error(name, line_number, message);
        return -1;
      }
      continue;
    }
    if (words[0] == "option") {
      std::string message;
      if (parse_option(words, line_number, out, &message) != 0) {
        *error = manifest_error(name, line_number, message);
        return -1;
      }
      continue;
    }
    manifest_entry entry{};
    entry.line = line_number;
    std::string message;
    if (parse_statement(words, base_dir, layout, &entry, &message) != 0) {
      *error = manifest_error(name, line_number, message);
      return -1;
    }
    // The limit is tested before the entry is added, so exactly kMaxManifestEntries are accepted
    // and the next one fails with its own line number.
    if (out->entries.size() == kMaxManifestEntries) {
      *error = manifest_error(
          name, line_number,
          format("entry %zu: an image table holds at most %zu entries",
                 kMaxManifestEntries + 1, kMaxManifestEntries));
      return -1;
    }
    out->entries.push_back(std::move(entry));
  }
  // This waits until all lines are read, so an entry may use a slot whose 'slot' line comes
  // further down.
  if (manifest_expand_slots(out, error) != 0)
    return -1;
  // Only an A/B update's environment keeps a confirmed release to hold a
  // release against; without one the number would guard nothing.
  if (out->release_line != 0 && !manifest_has_slots(*out)) {
    *error = manifest_error(
        name, out->release_line,
        "option release needs an A/B update: only its environment keeps "
        "the confirmed release that a release is held against");
    return -1;
  }
  // Only an A/B update is tried on a slot the bootloader may go back from.
  if (out->retry_line != 0 && !manifest_has_slots(*out)) {
    *error = manifest_error(
        name, out->retry_line,
        "option retry needs an A/B update: only a switched boot can go back "
        "from the slot it was tried on");
    return -1;
  }
  if (out->downgrade_line != 0 && out->release_line == 0) {
    *error = manifest_error(
        name, out->downgrade_line,
        "option downgrade needs 'option release N': without a release "
        "nothing is held against the confirmed one");
    return -1;
  }
  return 0;
}

int manifest_read(const std::string& path,
                  manifest* out,
                  std::string* error,
                  const flash_layout* layout) {
  std::vector<unsigned char> bytes;
  const int read = read_input_file(path, kMaxManifestBytes, &bytes, error);
  // For a file that is too large, *error holds only a phrase about its size, which is built into a
  // full sentence here. Other failures keep the message from read_input_file. The shift by 20
  // turns bytes into MiB.
  if (read == kInputTooLarge)
    *error = path + ": is " + *error + ", more than a manifest may be (" +
             std::to_string(kMaxManifestBytes >> 20) + " MiB)";
  if (read != 0)
    return -1;
  // The directory keeps its slash: 'cfg/m.txt' gives 'cfg/'. A path without a slash gives an empty
  // base, so file names in the manifest stay relative to the working directory.
  const size_t slash = path.rfind('/');
  const std::string base_dir =
      slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // The view shares the memory of bytes, which must live until manifest_parse returns. The length
  // is passed along, so a NUL byte does not cut the text short and the parser can report it.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                              bytes.size());
  return manifest_parse(path, text, base_dir, out, error, layout);
}
