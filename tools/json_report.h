// The tools' machine-readable output (docs/json.md): a small JSON writer
// and the parts fwpack --json and fwpreview --json share, all read from
// the packed table itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flash_layout.h"
#include "image_table.h"
#include "seal_preview.h"
#include "update_plan.h"

// A document being written, two spaces an indent level.
struct json_writer {
  std::string text;
  std::vector<bool> empty;  // per open object or array: nothing in it yet
};

// Opens an object ('{') or array ('['), as the value of `key` inside an
// object or, with a null key, as an array's element or the document.
void json_open(json_writer* w, const char* key, char bracket);
void json_close(json_writer* w, char bracket);
// A member (or, with a null key, an element) whose value is `raw` JSON.
void json_put(json_writer* w, const char* key, const std::string& raw);

// The bytes as a JSON string: '"', '\' and control bytes escaped, UTF-8
// kept; a byte that is not part of valid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view bytes);
std::string json_uint(uint64_t n);
std::string json_bool(bool b);
constexpr char kJsonNull[] = "null";

// "table", "seal", "binding", "slots" and "release" of a table.
void json_table_parts(json_writer* w,
                      const image_table_view& table,
                      const seal_status& seal);

// "partitions" and "plan" (per device) of a preview on `layout`.
void json_plan_parts(json_writer* w,
                     const flash_layout& layout,
                     const update_plan& plan);

// "result": what the updater's report would end in, and its exit status.
// `outcome` is one of the words docs/json.md lists.
void json_result(json_writer* w,
                 const char* outcome,
                 const std::string& line,
                 int status,
                 bool status_known);
