/*
 * Turns the layout and faults texts into lists of sim_partition and sim_fault, and maps
 * operations, signals and errnos between names and numbers. Both parsers take one line at a time,
 * skip blank and comment lines but count them, and stop at the first bad line with -1 and a "line
 * N:" message. They append to the output vector without clearing it, so entries before a bad line
 * stay there. Ranges and allowed combinations are checked here, and the device code relies on
 * this, for example on stuck occurring only with write.
 */
#include "mtdsim_config.h"

#include <mtd/mtd-user.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>

namespace {

// Indexed by sim_op, so the order must follow the enum. A name too many fails to compile, but a
// missing one leaves a null pointer that op_of would compare with.
const char* const kOpNames[kOpCount] = {"open",  "getinfo",  "erase", "seek",
                                        "write", "close",    "ioctl", "read",
                                        "exe",   "mlockall", "any"};

struct signal_name {
  int value;
  const char* name;
};

const signal_name kSignals[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGQUIT, "SIGQUIT"},
    {SIGTSTP, "SIGTSTP"}, {SIGHUP, "SIGHUP"},   {SIGKILL, "SIGKILL"},
    {SIGUSR1, "SIGUSR1"}, {SIGALRM, "SIGALRM"},
};

struct errno_name {
  int value;
  const char* name;
};

// Read in both directions. An errno that is not listed, say 110, is logged as "E110".
const errno_name kErrnos[] = {
    {EPERM, "EPERM"},   {ENOENT, "ENOENT"}, {EIO, "EIO"},
    {ENXIO, "ENXIO"},   {EBADF, "EBADF"},   {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"}, {EACCES, "EACCES"}, {EFAULT, "EFAULT"},
    {EBUSY, "EBUSY"},   {ENODEV, "ENODEV"}, {EINVAL, "EINVAL"},
    {ENOTTY, "ENOTTY"}, {ENOSPC, "ENOSPC"}, {EROFS, "EROFS"},
};

// A whole token as an unsigned number in C notation (0x.. for hex).
bool parse_number(const std::string& token, uint64_t* value) {
  // strtoull accepts a minus sign and wraps, turning "-1" into the largest value, so the sign is
  // refused first. Base 0 reads "0x20" as 32 and "010" as 8.
  if (token.empty() || token[0] == '-')
    return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // reject a good number.
  errno = 0;
  const unsigned long long v = std::strtoull(token.c_str(), &end, 0);
  if (errno != 0 || *end != '\0')
    return false;
  *value = v;
  return true;
}

// The line split at blanks, up to a comment: a word that starts with
// '#' and no digit ('#2' is a per-kind count).
std::vector<std::string> tokens_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) {
    if (t[0] == '#' &&
        (t.size() == 1 || !std::isdigit(static_cast<unsigned char>(t[1]))))
      break;
    tokens.push_back(t);
  }
  return tokens;
}

int op_of(const std::string& name) {
  for (int op = 0; op < kOpCount; ++op)
    if (name == kOpNames[op])
      return op;
  return -1;
}

// The errno a plain "fail" gives each operation.
int default_errno(int op) {
  switch (op) {
    case kOpOpen:
      return ENOENT;
    case kOpGetinfo:
      return ENOTTY;
    case kOpSeek:
      return EINVAL;
    case kOpIoctl:
      return ENOTTY;
    case kOpExe:
      return EACCES;
    case kOpMlockall:
      return ENOMEM;
    // Erase, write, close and read. "any" lands here too, but parse_fault refuses "any" with fail
    // further down.
    default:
      return EIO;
  }
}

// Returns -1 so that a parser can report and leave in one return statement.
int fail_line(std::string* error, int line, const std::string& what) {
  *error = "line " + std::to_string(line) + ": " + what;
  return -1;
}

// Example: "write #2 short 100" gives op kOpWrite, global false, when 2, action kFaultShort and
// arg 100. The caller passes a zeroed sim_fault, so fields the action does not use stay 0.
int parse_fault(const std::vector<std::string>& t,
                int line,
                sim_fault* f,
                std::string* error) {
  if (t.size() < 3 || t.size() > 4)
    return fail_line(error, line, "expected OP WHEN ACTION [ARG]");
  f->line = line;
  f->op = op_of(t[0]);
  if (f->op < 0)
    return fail_line(error, line, "unknown operation '" + t[0] + "'");
  // The length test comes first so that there is a character after the sign. A count of 0 could
  // never match, because begin_op raises its counters before comparing.
  if (t[1].size() < 2 || (t[1][0] != '@' && t[1][0] != '#') ||
      !parse_number(t[1].substr(1), &f->when) || f->when == 0)
    return fail_line(error, line, "WHEN must be @K or #N, counted from 1");
  f->global = t[1][0] == '@';
  if (f->op == kOpAny && !f->global)
    return fail_line(error, line, "'any' needs a global count @K");

  const std::string& action = t[2];
  const bool has_arg = t.size() == 4;
  uint64_t number = 0;
  // Most branches test the operation and the argument along with the action's name, so a known
  // action on the wrong operation, such as "erase #1 short 4", falls through to the last else.
  if (action == "fail") {
    f->action = kFaultFail;
    f->arg = has_arg ? sim_errno_value(t[3]) : default_errno(f->op);
    // t[3] exists here: default_errno is positive for every operation, so only a given argument
    // can end up at or below 0.
    if (f->arg <= 0)
      return fail_line(error, line, "unknown errno '" + t[3] + "'");
  } else if (action == "erasesize0" && !has_arg && f->op == kOpGetinfo) {
    f->action = kFaultErasesize0;
  } else if (action == "short" && has_arg && f->op == kOpWrite &&
             parse_number(t[3], &number) && number <= 0x7fffffff) {
    f->action = kFaultShort;
    f->arg = static_cast<long>(number);
  } else if (action == "stuck" && has_arg && f->op == kOpWrite) {
    // stuck INDEX[:MASK]: byte INDEX of the write keeps MASK's bits.
    const size_t colon = t[3].find(':');
    uint64_t mask = 0xff;
    // Without a colon, substr takes the whole token and the mask stays 0xff. "stuck 5:0x0f" gives
    // index 5 and mask 0x0f; a mask of 0 is refused, as it would leave no bit stuck.
    if (!parse_number(t[3].substr(0, colon), &number) || number > 0x7fffffff ||
        (colon != std::string::npos &&
         (!parse_number(t[3].substr(colon + 1), &mask) || mask == 0 ||
          mask > 0xff)))
      return fail_line(error, line, "stuck takes INDEX[:MASK]");
    f->action = kFaultStuck;
    f->arg = static_cast<long>(number);
    f->stuck_mask = static_cast<unsigned char>(mask);
  } else if (action == "cut" && !has_arg) {
    f->action = kFaultCut;
  } else if (action == "signal" && has_arg) {
    f->action = kFaultSignal;
    f->arg = -1;
    for (const signal_name& s : kSignals)
      if (t[3] == s.name)
        f->arg = s.value;
    if (f->arg < 0)
      return fail_line(error, line, "unknown signal '" + t[3] + "'");
  } else if (action == "sleep" && has_arg && parse_number(t[3], &number) &&
             number <= 60000) {
    // The limit of 60000 ms keeps end_op's conversion to microseconds at 60,000,000 or less, which
    // fits 32 bits.
    f->action = kFaultSleep;
    f->arg = static_cast<long>(number);
  } else if (action == "reread" && !has_arg) {
    f->action = kFaultReread;
  } else if (action == "change" && has_arg && parse_number(t[3], &number) &&
             number <= 0x7fffffff) {
    f->action = kFaultChange;
    f->arg = static_cast<long>(number);
  } else {
    return fail_line(error, line, "bad action for " + t[0]);
  }
  // The other actions are handed to the operation itself, which reads arg in its own way, so they
  // need a named operation.
  if (f->op == kOpAny && !sim_fault_is_after(f->action))
    return fail_line(error, line,
                     "'any' only takes cut, signal, sleep, reread or change");
  // sim_process_fault looks only at #N entries with fail; anything else would be accepted and then
  // have no effect.
  if ((f->op == kOpExe || f->op == kOpMlockall) &&
      (f->global || f->action != kFaultFail))
    return fail_line(error, line, "'" + t[0] + "' only takes #N fail");
  return 0;
}

}  // namespace

// Decides the route of a fault: true means begin_op queues it, or notes a cut, for end_op, false
// means the operation receives it. A new action for after the call needs an entry here and a
// branch in end_op.
bool sim_fault_is_after(int action) {
  return action == kFaultCut || action == kFaultSignal ||
         action == kFaultSleep || action == kFaultReread ||
         action == kFaultChange;
}

const char* sim_op_name(int op) {
  return op >= 0 && op < kOpCount ? kOpNames[op] : "?";
}

std::string sim_errno_name(int err) {
  for (const errno_name& e : kErrnos)
    if (e.value == err)
      return e.name;
  return "E" + std::to_string(err);
}

// Listed names come first, then numbers from 1 to 4095, the range Linux uses for errnos. The
// "E110" form that sim_errno_name can produce is not read back.
int sim_errno_value(const std::string& name) {
  for (const errno_name& e : kErrnos)
    if (name == e.name)
      return e.value;
  uint64_t v = 0;
  if (parse_number(name, &v) && v > 0 && v < 4096)
    return static_cast<int>(v);
  return -1;
}

int sim_parse_layout(const std::string& text,
                     std::vector<sim_partition>* out,
                     std::string* error) {
  const std::string usage =
      "expected /dev/mtdN OFFSET SIZE ERASESIZE "
      "[ro|flags=N|regular|rdev=MAJ:MIN|node=PATH]...";
  std::istringstream in(text);
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    const std::vector<std::string> t = tokens_of(line);
    if (t.empty())
      continue;
    uint64_t offset = 0, size = 0, erasesize = 0;
    // N in decimal: the device's minor is 2N, and minors have 20 bits.
    const bool numbered =
        t[0].rfind("/dev/mtd", 0) == 0 && t[0].size() > 8 &&
        t[0].size() <= 14 &&
        t[0].find_first_not_of("0123456789", 8) == std::string::npos;
    // At most 14 characters leave six digits, so strtoull cannot overflow. The later limit 0x7ffff
    // keeps the minor 2N at 1048574 or less, inside 20 bits.
    const uint64_t n = numbered ? std::strtoull(&t[0][8], nullptr, 10) : 0;
    // The token count is tested first, as t[1] to t[3] are read in the same condition.
    if (t.size() < 4 || !numbered || n > 0x7ffff ||
        !parse_number(t[1], &offset) || !parse_number(t[2], &size) ||
        !parse_number(t[3], &erasesize) || size > UINT32_MAX ||
        erasesize > UINT32_MAX)
      return fail_line(error, line_no, usage);
    sim_partition p{t[0],
                    offset,
                    static_cast<uint32_t>(size),
                    static_cast<uint32_t>(erasesize),
                    MTD_CAP_NORFLASH,
                    false,
                    false,
                    makedev(90u, static_cast<unsigned>(2 * n)),
                    ""};
    // Options apply from left to right. In "ro flags=N" the flags replace the mask that ro
    // cleared, while in "flags=N ro" the writeable bit is cleared from N; read_only stays true
    // either way.
    for (size_t i = 4; i < t.size(); ++i) {
      const std::string& o = t[i];
      const size_t colon = o.find(':');
      uint64_t flags = 0, maj = 0, min = 0;
      if (o == "ro") {
        p.read_only = true;
        p.flags &= ~uint32_t{MTD_WRITEABLE};
      } else if (o.rfind("flags=", 0) == 0) {
        if (!parse_number(o.substr(6), &flags) || flags > UINT32_MAX)
          return fail_line(error, line_no, "bad flags");
        p.flags = static_cast<uint32_t>(flags);
      } else if (o == "regular") {
        p.regular = true;
      } else if (o.rfind("rdev=", 0) == 0 && colon != std::string::npos &&
                 parse_number(o.substr(5, colon - 5), &maj) &&
                 parse_number(o.substr(colon + 1), &min) && maj <= 0xfff &&
                 min <= 0xfffff) {
        // Major and minor are limited to 12 and 20 bits. A malformed or larger number does not
        // reach this branch and ends in the usage error.
        p.rdev =
            makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
      } else if (o.rfind("node=/dev/mtd", 0) == 0) {
        // Drops "node=" and keeps "/dev/mtdN". Whether that device exists is not checked here;
        // sim_open answers ENOENT if it does not.
        p.node = o.substr(5);
      } else {
        return fail_line(error, line_no, usage);
      }
    }
    out->push_back(p);
  }
  return 0;
}

int sim_parse_faults(const std::string& text,
                     std::vector<sim_fault>* out,
                     std::string* error) {
  std::istringstream in(text);
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    const std::vector<std::string> t = tokens_of(line);
    if (t.empty())
      continue;
    sim_fault f{};
    if (parse_fault(t, line_no, &f, error) != 0)
      return -1;
    out->push_back(f);
  }
  return 0;
}
