// fwpack --json and fwpreview --json, as built, against the schema in
// docs/json.md: every document parses as strict JSON (a parser of its
// own here, no dependency), holds exactly the documented members with
// their types, and says what the text output says.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "temp_dir.h"
#include "tool_run.h"

namespace {

// ---- a strict JSON parser (RFC 8259), integers only for numbers ----

struct json_value {
  // This letter tells which field below holds the value; the others keep their defaults. The
  // parser appends to text, items and members and builds number up from 0, so it needs a fresh
  // json_value each time.
  char type = 'n';  // n null, b bool, i integer, s string, a array, o object
  bool truth = false;
  long long number = 0;
  std::string text;
  std::vector<json_value> items;
  std::vector<std::pair<std::string, json_value>> members;

  // A value that is not an object has no members, so asking it for a key gives nullptr too, just
  // as a missing member does. The first match wins, which is enough because the parser refuses a
  // repeated key.
  const json_value* get(const std::string& key) const {
    for (const auto& [k, v] : members)
      if (k == key)
        return &v;
    return nullptr;
  }
};

// The next unread byte is s[at]. No step moves at beyond s.size(): string_view::substr throws past
// that point, while exactly at the end it gives an empty view, so take() simply fails there.
struct json_cursor {
  std::string_view s;
  size_t at = 0;
};

void skip_space(json_cursor* c) {
  while (c->at < c->s.size() && (c->s[c->at] == ' ' || c->s[c->at] == '\n' ||
                                 c->s[c->at] == '\t' || c->s[c->at] == '\r'))
    ++c->at;
}

// The cursor moves only on a match, so a caller can try one word after another from the same
// place.
bool take(json_cursor* c, std::string_view word) {
  if (c->s.substr(c->at, word.size()) != word)
    return false;
  c->at += word.size();
  return true;
}

// Each branch puts the high bits in the lead byte and six bits in each byte after it. U+1F600
// takes the last branch: f0, then 0x1f, 0x18 and 0 with 0x80 set, which is f0 9f 98 80. The
// largest code a surrogate pair can give is 0x10ffff, so four bytes are enough.
void put_utf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xc0 | code >> 6);
    *out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xe0 | code >> 12);
    *out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
    *out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | code >> 18);
    *out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
    *out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
    *out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// Reads exactly four digits of either case, so "00e9" gives 0xe9 and a fifth digit would be
// ordinary text. On failure the cursor stays part way, which does no harm because the callers give
// up the whole parse.
bool hex4(json_cursor* c, uint32_t* code) {
  *code = 0;
  for (int k = 0; k < 4; ++k, ++c->at) {
    if (c->at >= c->s.size())
      return false;
    const char h = c->s[c->at];
    const int digit = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
    if (digit < 0)
      return false;
    *code = *code << 4 | static_cast<uint32_t>(digit);
  }
  return true;
}

// Valid UTF-8, as JSON text must be.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The sequence length follows from its lead byte. Bytes 80 to bf only continue a sequence, c0
    // and c1 could only spell ASCII in two bytes, and f5 upward would lie past U+10FFFF, so all of
    // these give 0 and are refused.
    size_t n = c < 0x80                 ? 1
               : c >= 0xc2 && c <= 0xdf ? 2
               : c >= 0xe0 && c <= 0xef ? 3
               : c >= 0xf0 && c <= 0xf4 ? 4
                                        : 0;
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (n == 0 || i + n > s.size())
      return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
        return false;
    i += n;
  }
  return true;
}

// Expects the cursor on the opening quote and appends the decoded text to *out. Bytes from 0x80 up
// are copied as they stand, because parse_json has checked the whole text as UTF-8 beforehand.
bool parse_string(json_cursor* c, std::string* out) {
  if (!take(c, "\""))
    return false;
  while (c->at < c->s.size()) {
    const auto ch = static_cast<unsigned char>(c->s[c->at++]);
    // Only an unescaped quote gets here: the byte after a backslash is consumed further down, in
    // the same pass.
    if (ch == '"')
      return true;
    if (ch < 0x20)
      return false;  // control bytes must be escaped
    if (ch != '\\') {
      *out += static_cast<char>(ch);
      continue;
    }
    if (c->at >= c->s.size())
      return false;
    const char e = c->s[c->at++];
    // The two strings are paired by position: 'n' is at index 5 of the first, and index 5 of the
    // second is the newline it stands for. A new letter needs its byte at the same index.
    const std::string_view simple = "\"\\/bfnrt";
    const std::string_view meant = "\"\\/\b\f\n\r\t";
    if (simple.find(e) != std::string_view::npos) {
      *out += meant[simple.find(e)];
    } else if (e == 'u') {
      uint32_t code = 0;
      if (!hex4(c, &code))
        return false;
      if (code >= 0xd800 && code <= 0xdbff) {
        uint32_t low = 0;
        if (!take(c, "\\u") || !hex4(c, &low) || low < 0xdc00 || low > 0xdfff)
          return false;
        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
      } else if (code >= 0xdc00 && code <= 0xdfff) {
        // A low surrogate with no high one before it names no character.
        return false;
      }
      put_utf8(code, out);
    } else {
      return false;
    }
  }
  // The text ran out before the closing quote.
  return false;
}

// Declared ahead because objects and arrays parse their contents with parse_value, which in turn
// calls them.
bool parse_value(json_cursor* c, json_value* v, int depth);

// parse_value has already taken the opening brace. The empty object is accepted only here, before
// the loop; after a comma the loop insists on a key, so {"a": 1,} fails when parse_string meets
// the brace.
bool parse_members(json_cursor* c, json_value* v, int depth) {
  v->type = 'o';
  skip_space(c);
  if (take(c, "}"))
    return true;
  for (;;) {
    std::string key;
    skip_space(c);
    if (!parse_string(c, &key))
      return false;
    // get() would return the first of two equal keys and hide the second from the checks.
    if (v->get(key) != nullptr)
      return false;  // a member given twice
    skip_space(c);
    if (!take(c, ":"))
      return false;
    json_value member;
    if (!parse_value(c, &member, depth + 1))
      return false;
    v->members.emplace_back(key, std::move(member));
    skip_space(c);
    if (take(c, "}"))
      return true;
    if (!take(c, ","))
      return false;
  }
}

// Built like parse_members, with the opening bracket already taken. In [1,] the value wanted after
// the comma is missing: parse_value finds "]", counts no digits and fails.
bool parse_items(json_cursor* c, json_value* v, int depth) {
  v->type = 'a';
  skip_space(c);
  if (take(c, "]"))
    return true;
  for (;;) {
    json_value item;
    if (!parse_value(c, &item, depth + 1))
      return false;
    v->items.push_back(std::move(item));
    skip_space(c);
    if (take(c, "]"))
      return true;
    if (!take(c, ","))
      return false;
  }
}

bool parse_value(json_cursor* c, json_value* v, int depth) {
  skip_space(c);
  // The outermost value has depth 0 and each nesting adds 1. The bound ends the recursion on
  // deeply nested input before the stack runs out.
  if (depth > 32 || c->at >= c->s.size())
    return false;
  // Kept before take() moves the cursor, since it is what later tells true from false.
  const char first = c->s[c->at];
  // What follows the word is left to the caller: in "nullx" the x is neither a comma, a closing
  // bracket nor the end of the text, so the parse still fails there.
  if (take(c, "null")) {
    v->type = 'n';
  } else if (take(c, "true") || take(c, "false")) {
    v->type = 'b';
    v->truth = first == 't';
  } else if (first == '"') {
    v->type = 's';
    // parse_string takes the opening quote itself, unlike the brace and the bracket, which are
    // taken here.
    return parse_string(c, &v->text);
  } else if (take(c, "{")) {
    return parse_members(c, v, depth);
  } else if (take(c, "[")) {
    return parse_items(c, v, depth);
  } else {
    // An integer: no fraction or exponent in these documents, no leading
    // zero.
    const bool negative = take(c, "-");
    // Remembers where the digits begin, so that their count and the first one can be judged after
    // the loop. "0" passes, "01" has two digits led by a zero and is refused, and a count of 0
    // means that no kind of value starts here. In "1.5" the loop stops at the point, which the
    // caller then refuses.
    const size_t digits = c->at;
    while (c->at < c->s.size() && c->s[c->at] >= '0' && c->s[c->at] <= '9')
      v->number = v->number * 10 + (c->s[c->at++] - '0');
    const size_t count = c->at - digits;
    if (count == 0 || count > 18 || (count > 1 && c->s[digits] == '0'))
      return false;
    v->type = 'i';
    v->number = negative ? -v->number : v->number;
  }
  return true;
}

// The whole text is one JSON value.
bool parse_json(const std::string& text, json_value* v) {
  json_cursor c{text};
  if (!valid_utf8(text) || !parse_value(&c, v, 0))
    return false;
  skip_space(&c);
  // Anything but blanks after the value is refused: for {"a": 1} x the cursor stops at 9, on the
  // x, while the size is 10.
  return c.at == text.size();
}

TEST(JsonParser, RefusesWhatIsNotStrictJson) {
  // The compiler turns "a\nb" into a raw newline inside the string, while the doubled backslashes
  // reach the parser as escapes: an unknown one, \x41, and a high surrogate with no partner.
  const char* bad[] = {"",
                       "{",
                       "{\"a\": 1,}",
                       "{\"a\": 1} x",
                       "{\"a\": 1, \"a\": 2}",
                       "[01]",
                       "\"a\nb\"",
                       "\"\\x41\"",
                       "\"\\ud800\"",
                       "\"\xff\"",
                       "{a: 1}"};
  for (const char* text : bad) {
    json_value v;
    EXPECT_FALSE(parse_json(text, &v)) << text;
  }
  json_value v;
  ASSERT_TRUE(parse_json(
      "{\"s\": \"q\\\"b\\\\\\u0001\\ud83d\\ude00\", \"n\": [-1, 0, null]}",
      &v));
  EXPECT_EQ(v.get("s")->text, "q\"b\\\x01\xf0\x9f\x98\x80");
  EXPECT_EQ(v.get("n")->items[0].number, -1);
}

// ---- the schema (docs/json.md) ----

// A member and the types it may have: letters of json_value::type, 'u'
// for an integer of at least 0.
struct field {
  const char* key;
  const char* types;
};

// One matching letter is enough. With "un", null and 5 pass but -1 does not; a member that may be
// negative, such as a status, is listed with 'i' instead.
bool type_fits(const json_value& v, const char* types) {
  for (const char* t = types; *t; ++t)
    if (*t == v.type || (*t == 'u' && v.type == 'i' && v.number >= 0))
      return true;
  return false;
}

// The object has exactly these members, each of an allowed type.
void check_object(const json_value* v,
                  const std::string& where,
                  const std::vector<field>& fields) {
  ASSERT_NE(v, nullptr) << where << " missing";
  ASSERT_EQ(v->type, 'o') << where;
  // An equal count, with every listed key found below, proves that there are no others, because
  // the parser refuses repeated keys. The keys in fields must therefore differ from each other.
  EXPECT_EQ(v->members.size(), fields.size()) << where << ": other members";
  for (const field& f : fields) {
    const json_value* m = v->get(f.key);
    ASSERT_NE(m, nullptr) << where << "." << f.key << " missing";
    EXPECT_TRUE(type_fits(*m, f.types))
        << where << "." << f.key << " is of type " << m->type;
  }
}

// Both ends belong to the range, so it holds last - start + 1 bytes and cannot be empty. Where
// there is no range, the documents have null in its place.
void check_range(const json_value* v, const std::string& where) {
  check_object(v, where, {{"start", "u"}, {"last", "u"}});
  EXPECT_LE(v->get("start")->number, v->get("last")->number) << where;
}

// The members both tools print: table, seal, binding, slots, release.
void check_table_parts(const json_value& doc) {
  const json_value* table = doc.get("table");
  check_object(table, "table",
               {{"well_formed", "b"},
                {"problem", "sn"},
                {"entries", "a"},
                {"payload_bytes", "un"}});
  for (const json_value& e : table->get("entries")->items) {
    check_object(&e, "entry",
                 {{"index", "u"},
                  {"kind", "s"},
                  {"flash_start", "u"},
                  {"flash_end", "u"},
                  {"size", "u"},
                  {"offset", "u"},
                  {"reservations", "u"}});
    // The size decides the kind: an entry of size 0 only erases.
    EXPECT_EQ(e.get("kind")->text, e.get("size")->number ? "write" : "erase");
  }
  const json_value* seal = doc.get("seal");
  ASSERT_NE(seal, nullptr);
  // Seal, binding, slots and release may each be null when the table has none, and their contents
  // are checked only when they are there.
  if (seal->type != 'n') {
    check_object(seal, "seal",
                 {{"valid", "b"},
                  {"problem", "sn"},
                  {"digest", "s"},
                  {"flags", "u"},
                  {"verify", "b"},
                  {"skip_unchanged", "b"}});
    EXPECT_EQ(seal->get("digest")->text.size(), 64u);
  }
  const json_value* binding = doc.get("binding");
  ASSERT_NE(binding, nullptr);
  if (binding->type != 'n') {
    check_object(
        binding, "binding",
        {{"problem", "sn"}, {"compatible", "sn"}, {"partitions", "a"}});
    for (const json_value& p : binding->get("partitions")->items)
      check_object(
          &p, "binding partition",
          {{"label", "s"}, {"size", "u"}, {"erasesize", "u"}, {"name", "s"}});
  }
  const json_value* slots = doc.get("slots");
  ASSERT_NE(slots, nullptr);
  if (slots->type != 'n') {
    check_object(slots, "slots",
                 {{"a", "a"}, {"b", "a"}, {"environment", "o"}});
    const json_value* env = slots->get("environment");
    check_object(env, "environment",
                 {{"copies", "a"}, {"size", "u"}, {"flags", "s"}});
    // Exactly two copies, and the reason this one is an ASSERT is that the ranges mean little if
    // the count is wrong.
    ASSERT_EQ(env->get("copies")->items.size(), 2u);
    for (const json_value& copy : env->get("copies")->items)
      check_range(&copy, "environment copy");
  }
  const json_value* release = doc.get("release");
  ASSERT_NE(release, nullptr);
  if (release->type != 'n') {
    check_object(release, "release", {{"number", "u"}, {"downgrade", "b"}});
    // Narrower than 'u', which would let 0 through: a table without a release has null here, not
    // 0.
    EXPECT_GE(release->get("number")->number, 1);
  }
}

void check_fwpack(const json_value& doc) {
  check_object(&doc, "fwpack",
               {{"tool", "s"},
                {"version", "s"},
                {"manifest", "s"},
                {"output", "s"},
                {"proc_mtd", "sn"},
                {"table", "o"},
                {"seal", "on"},
                {"binding", "on"},
                {"slots", "on"},
                {"release", "on"}});
  EXPECT_EQ(doc.get("tool")->text, "fwpack");
  EXPECT_EQ(doc.get("version")->text, FWUPDATE_VERSION);
  check_table_parts(doc);
}

void check_fwpreview(const json_value& doc) {
  check_object(&doc, "fwpreview",
               {{"tool", "s"},
                {"version", "s"},
                {"input", "s"},
                {"proc_mtd", "sn"},
                {"table", "o"},
                {"seal", "on"},
                {"binding", "on"},
                {"slots", "on"},
                {"release", "on"},
                {"partitions", "an"},
                {"plan", "an"},
                {"result", "o"}});
  EXPECT_EQ(doc.get("tool")->text, "fwpreview");
  check_table_parts(doc);
  const json_value* partitions = doc.get("partitions");
  if (partitions->type == 'a')
    for (const json_value& p : partitions->items)
      check_object(&p, "partition",
                   {{"label", "s"},
                    {"device", "s"},
                    {"start", "u"},
                    {"size", "u"},
                    {"erasesize", "un"},
                    {"name", "s"}});
  const json_value* plan = doc.get("plan");
  if (plan->type == 'a')
    for (const json_value& device : plan->items) {
      check_object(&device, "plan device",
                   {{"device", "s"},
                    {"name", "s"},
                    {"pieces", "a"},
                    {"erase_bytes", "u"},
                    {"write_bytes", "u"}});
      // Summed afresh for each device, since the totals compared below are per device.
      long long erased = 0;
      long long written = 0;
      for (const json_value& piece : device.get("pieces")->items) {
        check_object(&piece, "piece",
                     {{"index", "u"},
                      {"status", "i"},
                      {"erase", "on"},
                      {"write", "on"}});
        // Either range may be null, and then adds nothing; a piece that only erases has no write
        // range. A range from 0 to 0xffff adds 0x10000, the 1 making up for the inclusive end.
        for (const char* key : {"erase", "write"}) {
          const json_value* r = piece.get(key);
          if (r->type == 'o') {
            check_range(r, key);
            (key[0] == 'e' ? erased : written) +=
                r->get("last")->number - r->get("start")->number + 1;
          }
        }
      }
      // The totals are the pieces' ranges added up.
      EXPECT_EQ(device.get("erase_bytes")->number, erased);
      EXPECT_EQ(device.get("write_bytes")->number, written);
    }
  const json_value* result = doc.get("result");
  check_object(result, "result",
               {{"outcome", "s"},
                {"line", "sn"},
                {"status", "in"},
                {"exit_status", "un"}});
  const std::string outcome = result->get("outcome")->text;
  EXPECT_TRUE(outcome == "ok" || outcome == "stops" ||
              outcome == "table-refused" || outcome == "listing-refused" ||
              outcome == "wrong" || outcome == "well-formed" ||
              outcome == "malformed")
      << outcome;
  // Without a listing the run's status is unknown; nothing is planned
  // without one or on one the updater refuses.
  const bool unplanned = outcome == "well-formed" || outcome == "malformed";
  // An equality of two conditions, so it fails both ways: a status given without a listing, and a
  // null one where the run could be followed.
  EXPECT_EQ(result->get("status")->type == 'n', unplanned);
  EXPECT_EQ(partitions->type == 'n', unplanned || outcome == "listing-refused");
  // Both are arrays or both are null. A table refused on a good listing therefore still has its
  // partitions, and a plan that is an empty array.
  EXPECT_EQ(plan->type, partitions->type);
  if (result->get("status")->type == 'i') {
    // A process can hand back only the low eight bits of its status: -1 becomes 255 and -3 becomes
    // 253.
    EXPECT_EQ(result->get("exit_status")->number,
              result->get("status")->number & 0xff);
  }
}

// ---- running the tools ----

const std::string kExamples = std::string(PROJECT_DIR) + "/examples";

// A listing whose partition names hold a quote, a backslash, control
// bytes and a byte that is not UTF-8, and a manifest bound to it.
constexpr char kOddListing[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00040000 00010000 \"a\"b\\c\x01\x1b[2J\xff\"\n"
    "mtd1: 00100000 00010000 \"k\xc3\xa9rnel\"\n";

// An A/B update: two slots, the environment's copies in a partition of
// their own, whole erase blocks each.
constexpr char kAbListing[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00020000 00010000 \"u-boot-env\"\n"
    "mtd1: 00100000 00010000 \"slot-a\"\n"
    "mtd2: 00100000 00010000 \"slot-b\"\n";
// The numbers follow the listing above. The two environment copies of 0x10000 bytes fill mtd0,
// slot a starts at 0x20000 where mtd0 ends, and 1M (0x100000) further on slot b starts at
// 0x120000, with mtd2. A change to one text needs the same change in the other.
constexpr char kAbManifest[] =
    "slot a 0x20000 +1M\n"
    "slot b 0x120000 +1M\n"
    "environment 0 +64K 0x10000 +64K flags active-obsolete\n"
    "write fit.itb at slot 0 +64K\n";

// Earlier runs only prepare files for the last one; their status and output are not compared. The
// check is a plain function pointer, so the lambdas below cannot capture anything and report
// through the EXPECT macros.
struct json_case {
  const char* name;
  // Commands in order, '%' the scratch folder, '@' the examples folder;
  // the last one's output is checked.
  std::vector<std::vector<std::string>> runs;
  int status;  // of the last run
  // Further checks on the last document.
  void (*check)(const json_value& doc);
};

// GoogleTest finds this by its name and prints the case's name in messages, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const json_case& c, std::ostream* out) {
  *out << c.name;
}

const json_case kJsonCases[] = {
    {"fwpack_example_bound",
     {{"fwpack", "--json", "--proc-mtd", "@/proc-mtd.txt", "@/update.manifest",
       "%/u.bin"}},
     0,
     [](const json_value& doc) {
       EXPECT_EQ(doc.get("table")->get("entries")->items.size(), 3u);
       // The environment image (64 KiB) and kernel.txt (93 bytes), then
       // the binding.
       EXPECT_EQ(doc.get("table")->get("payload_bytes")->number,
                 0x10000 + 93 + 0x64);
       EXPECT_EQ(doc.get("seal")->get("valid")->truth, true);
       EXPECT_EQ(doc.get("binding")->get("partitions")->items.size(), 5u);
       EXPECT_EQ(doc.get("slots")->type, 'n');
     }},
    {"fwpack_example_plain",
     {{"fwpack", "--plain", "--json", "@/update.manifest", "%/p.bin"}},
     0,
     [](const json_value& doc) {
       // With --plain there is neither seal nor binding, so the payload is smaller than in the
       // bound case by the binding's 0x64 bytes: 65629 against 65729.
       EXPECT_EQ(doc.get("seal")->type, 'n');
       EXPECT_EQ(doc.get("binding")->type, 'n');
       EXPECT_EQ(doc.get("table")->get("payload_bytes")->number, 0x10000 + 93);
     }},
    {"fwpreview_example_plan",
     {{"fwpack", "--proc-mtd", "@/proc-mtd.txt", "@/update.manifest",
       "%/u.bin"},
      {"fwpreview", "--json", "--proc-mtd=@/proc-mtd.txt", "%/u.bin"}},
     0,
     [](const json_value& doc) {
       const json_value* result = doc.get("result");
       EXPECT_EQ(result->get("outcome")->text, "ok");
       EXPECT_EQ(result->get("exit_status")->number, 0);
       // index:40 erases rootfs and data whole; mtd1 gets the 64 KiB
       // environment image whole, mtd2 one block of the kernel.
       const std::vector<json_value>& plan = doc.get("plan")->items;
       // An ASSERT, because the lines below index the plan up to 3.
       ASSERT_EQ(plan.size(), 4u);
       EXPECT_EQ(plan[0].get("device")->text, "/dev/mtd1");
       EXPECT_EQ(plan[0].get("erase_bytes")->number, 0x10000);
       EXPECT_EQ(plan[0].get("write_bytes")->number, 0x10000);
       EXPECT_EQ(plan[3].get("name")->text, "data");
       EXPECT_EQ(plan[3].get("erase_bytes")->number, 0x100000);
       EXPECT_EQ(plan[3].get("pieces")->items[0].get("write")->type, 'n');
     }},
    {"fwpreview_without_listing",
     {{"fwpack", "@/update.manifest", "%/u.bin"},
      {"fwpreview", "--json", "%/u.bin"}},
     0,
     [](const json_value& doc) {
       EXPECT_EQ(doc.get("result")->get("outcome")->text, "well-formed");
       EXPECT_EQ(doc.get("plan")->type, 'n');
       // fwpack had no listing either, so it had nothing to bind the table to.
       EXPECT_EQ(doc.get("binding")->type, 'n');
     }},
    // The example's table on a flash of 64 KiB blocks whose kernel
    // partition does not start on one: the updater stops at index:20.
    {"fwpreview_stops",
     {{"fwpack", "--plain", "@/update.manifest", "%/p.bin"},
      {"fwpreview", "--json", "--proc-mtd", "%/odd-kernel.txt", "%/p.bin"}},
     1,
     [](const json_value& doc) {
       const json_value* result = doc.get("result");
       EXPECT_EQ(result->get("outcome")->text, "stops");
       // This is the status foretold for the updater's run; fwpreview itself ends with 1, the
       // status given in the case.
       EXPECT_EQ(result->get("exit_status")->number, 253);
       EXPECT_NE(result->get("line")->text.find("don't align"),
                 std::string::npos);
     }},
    {"fwpreview_listing_refused",
     {{"fwpack", "--plain", "@/update.manifest", "%/p.bin"},
      {"fwpreview", "--json", "--proc-mtd", "%/renumbered.txt", "%/p.bin"}},
     1,
     [](const json_value& doc) {
       const json_value* result = doc.get("result");
       EXPECT_EQ(result->get("outcome")->text, "listing-refused");
       EXPECT_EQ(result->get("status")->number, -1);
       EXPECT_EQ(result->get("line")->text,
                 "/proc/mtd: line 3 is labelled 'mtd2:', not 'mtd1:'.");
       EXPECT_EQ(doc.get("plan")->type, 'n');
     }},
    {"fwpreview_layout_refused",
     {{"fwpack", "--proc-mtd", "@/proc-mtd.txt", "@/update.manifest",
       "%/u.bin"},
      {"fwpreview", "--json", "--proc-mtd", "%/odd.txt", "%/u.bin"}},
     1,
     [](const json_value& doc) {
       const json_value* result = doc.get("result");
       EXPECT_EQ(result->get("outcome")->text, "table-refused");
       EXPECT_EQ(result->get("exit_status")->number, 255);
       // The listing itself was readable, so the plan is an empty array here and not null as for a
       // refused listing.
       EXPECT_TRUE(doc.get("plan")->items.empty());
     }},
    // Names as the bytes they are, escaped as JSON escapes them; the byte
    // that is not UTF-8 as U+FFFD.
    {"fwpreview_odd_names",
     {{"fwpack", "--proc-mtd", "%/odd.txt", "%/odd.manifest", "%/o.bin"},
      {"fwpreview", "--json", "--proc-mtd", "%/odd.txt", "%/o.bin"}},
     0,
     [](const json_value& doc) {
       // The expected text is what the parser gives back after undoing the escapes. The bytes ef
       // bf bd are U+FFFD in UTF-8, standing where the listing has ff.
       const std::string odd = "a\"b\\c\x01\x1b[2J\xef\xbf\xbd";
       EXPECT_EQ(
           doc.get("binding")->get("partitions")->items[0].get("name")->text,
           odd);
       EXPECT_EQ(doc.get("partitions")->items[0].get("name")->text, odd);
       // The manifest writes at 0x40000, just where mtd0 ends, so the only device in the plan is
       // mtd1.
       EXPECT_EQ(doc.get("plan")->items[0].get("name")->text, "k\xc3\xa9rnel");
     }},
    {"fwpack_ab_slots",
     {{"fwpack", "--json", "--proc-mtd", "%/ab.txt", "%/ab.manifest",
       "%/ab.bin"}},
     0,
     [](const json_value& doc) {
       const json_value* slots = doc.get("slots");
       // The manifest has one write, placed relative to a slot, and it appears once in each slot:
       // as 0 in a and as 20 in b.
       ASSERT_EQ(slots->get("a")->items.size(), 1u);
       EXPECT_EQ(slots->get("a")->items[0].number, 0);
       EXPECT_EQ(slots->get("b")->items[0].number, 20);
       const json_value* env = slots->get("environment");
       EXPECT_EQ(env->get("size")->number, 0x10000);
       EXPECT_EQ(env->get("flags")->text, "active-obsolete");
       EXPECT_EQ(env->get("copies")->items[1].get("start")->number, 0x10000);
       // The second copy starts at 0x10000 and is 0x10000 long, so its last byte is 0x1ffff.
       EXPECT_EQ(env->get("copies")->items[1].get("last")->number, 0x1ffff);
       EXPECT_EQ(doc.get("release")->type, 'n');
     }},
    {"fwpack_ab_release",
     {{"fwpack", "--json", "--proc-mtd", "%/ab.txt", "%/ab_release.manifest",
       "%/ab.bin"}},
     0,
     [](const json_value& doc) {
       // The largest value 32 unsigned bits can hold, which must come through as a positive
       // number; the parser's long long has room for it.
       EXPECT_EQ(doc.get("release")->get("number")->number, 4294967295);
       EXPECT_EQ(doc.get("release")->get("downgrade")->truth, false);
     }},
    {"fwpreview_ab_release_downgrade",
     {{"fwpack", "--proc-mtd", "%/ab.txt", "%/ab_downgrade.manifest",
       "%/ab.bin"},
      {"fwpreview", "--json", "--proc-mtd", "%/ab.txt", "%/ab.bin"}},
     0,
     [](const json_value& doc) {
       EXPECT_EQ(doc.get("release")->get("number")->number, 12);
       EXPECT_EQ(doc.get("release")->get("downgrade")->truth, true);
     }},
    {"fwpreview_ab_plan",
     {{"fwpack", "--proc-mtd", "%/ab.txt", "%/ab.manifest", "%/ab.bin"},
      {"fwpreview", "--json", "--proc-mtd", "%/ab.txt", "%/ab.bin"}},
     0,
     [](const json_value& doc) {
       EXPECT_EQ(doc.get("slots")->get("environment")->get("flags")->text,
                 "active-obsolete");
       EXPECT_EQ(doc.get("result")->get("outcome")->text, "ok");
     }},
};

// Its instances run under the suite name Cases/JsonOutput, so the plain TEST at the end can use
// JsonOutput without this fixture.
class JsonOutput : public ::testing::TestWithParam<json_case> {};

TEST_P(JsonOutput, KeepsTheSchema) {
  const json_case& c = GetParam();
  temp_dir d;
  temp_dir scratch;
  // With an empty path "%/u.bin" would become "/u.bin", at the root of the file system.
  ASSERT_FALSE(d.path().empty());
  d.write("odd.txt", kOddListing);
  d.write("odd.manifest", "write data.bin at 0x40000 +64K\n");
  d.write("data.bin", "DATA");
  d.write("ab.txt", kAbListing);
  d.write("ab.manifest", kAbManifest);
  d.write("ab_release.manifest",
          std::string(kAbManifest) + "option release 4294967295\n");
  d.write("ab_downgrade.manifest", std::string(kAbManifest) +
                                       "option release 12\n"
                                       "option downgrade on\n");
  d.write("fit.itb", "FIT-IMAGE");
  // Laid end to end, u-boot's 0x48000 bytes are four and a half erase blocks of 0x10000, so
  // u-boot-env starts in the middle of a block.
  d.write("odd-kernel.txt",
          "dev:    size   erasesize  name\n"
          "mtd0: 00048000 00010000 \"u-boot\"\n"
          "mtd1: 00008000 00010000 \"u-boot-env\"\n"
          "mtd2: 00200000 00010000 \"kernel\"\n"
          "mtd3: 00d00000 00010000 \"rootfs\"\n"
          "mtd4: 00100000 00010000 \"data\"\n");
  d.write("renumbered.txt",
          "dev:    size   erasesize  name\n"
          "mtd0: 00040000 00010000 \"u-boot\"\n"
          "mtd2: 00100000 00010000 \"kernel\"\n");
  tool_run run;
  // Copied by value, since the table of cases is const and the placeholders are replaced in place.
  for (std::vector<std::string> args : c.runs) {
    for (std::string& arg : args) {
      // Each search starts again from the front, so the scratch path must hold neither
      // placeholder, and the examples path no '@'.
      for (size_t at; (at = arg.find('%')) != std::string::npos;)
        arg.replace(at, 1, d.path());
      for (size_t at; (at = arg.find('@')) != std::string::npos;)
        arg.replace(at, 1, kExamples);
    }
    // Any first word but "fwpack" runs fwpreview, so a case for a third tool needs a change here.
    args[0] = args[0] == "fwpack" ? FWPACK : FWPREVIEW;
    run = run_tool(args, scratch);
  }
  EXPECT_EQ(run.status, c.status) << run.err;
  // Holds for the cases that end with 1 as well: a refusal is told in the document, not on
  // standard error.
  EXPECT_EQ(run.err, "");
  json_value doc;
  ASSERT_TRUE(parse_json(run.out, &doc)) << run.out;
  // The document's own word decides the schema. If the member is missing, the fwpreview check
  // reports that.
  if (doc.get("tool") != nullptr && doc.get("tool")->text == "fwpack")
    check_fwpack(doc);
  else
    check_fwpreview(doc);
  // Runs after the schema check, as it reads members directly and relies on their being there with
  // the right types.
  c.check(doc);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         JsonOutput,
                         ::testing::ValuesIn(kJsonCases),
                         [](const ::testing::TestParamInfo<json_case>& p) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and wants each to be unique, which binds the names in kJsonCases.
                           return std::string(p.param.name);
                         });

// An input error leaves standard output empty: never half a document.
TEST(JsonOutput, InputErrorPrintsNoDocument) {
  temp_dir d;
  temp_dir scratch;
  // The data.bin named here is not written to the folder, so packing has an input it cannot read.
  d.write("m.manifest", "write data.bin at 0 +4K\n");
  const tool_run pack = run_tool(
      {FWPACK, "--json", d.file("m.manifest"), d.file("t.bin")}, scratch);
  EXPECT_EQ(pack.status, 1);
  EXPECT_EQ(pack.out, "");
  const tool_run preview =
      run_tool({FWPREVIEW, "--json", "--proc-mtd", d.file("none.txt"),
                kExamples + "/update.manifest"},
               scratch);
  // Status 2 sets an input error apart from the 1 of a preview that ends in a refusal and still
  // prints its document.
  EXPECT_EQ(preview.status, 2);
  EXPECT_EQ(preview.out, "");
}

}  // namespace
