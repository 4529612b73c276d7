#include "sealed_precheck.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "device_precheck.h"
#include "report.h"
#include "table_binding.h"
#include "table_seal.h"
#include "update_fit.h"

namespace {

// Checks the compatible string the binding records against the device's
// list, read whole: the list of a board's root node is a few strings of
// tens of bytes; one longer than kMaxDeviceCompatible is refused, not cut.
int check_compatible(const table_binding& binding,
                     char (&problem)[kTableProblemChars]) {
  const int fd = open(kCompatiblePath, O_RDONLY);
  char* pages = nullptr;
  long length = -1;
  if (fd >= 0) {
    length = read_whole(fd, kMaxDeviceCompatible, &pages);
    close(fd);
  }
  int status = binding_check_compatible(
      binding, pages,
      length > static_cast<long>(kMaxDeviceCompatible) ? -2 : length, problem);
  if (length >= 0)
    munmap(pages, kMaxDeviceCompatible + 1);
  return status;
}

// Checks the binding against the device; prints its line when it holds.
int check_binding(const image_table_view& table,
                  uint32_t seal_flags,
                  const pelk_mtd_info* partitions,
                  char (&problem)[kTableProblemChars]) {
  table_binding binding;
  if (table_binding_read(table, &binding, problem) != 0 ||
      (binding.compatible_length != 0 &&
       check_compatible(binding, problem) != 0) ||
      binding_check_layout(binding, partitions, problem) != 0 ||
      ((seal_flags & kSealSlots) != 0 &&
       binding_check_environment(binding, table, problem) != 0))
    return kStatusRefused;
  report("image table binding checked:");
  if (binding.compatible_length != 0) {
    char compatible[4 * kMaxCompatible + 1];  // every byte may be \xNN
    format_escaped(compatible, sizeof compatible, binding.compatible,
                   binding.compatible_length);
    report(" compatible \"%s\"", compatible);
  }
  if (binding.partitions != 0)
    report("%s mtd0..mtd%u", binding.compatible_length != 0 ? "," : "",
           binding.partitions - 1);
  report("\n");
  return kStatusOk;
}

}  // namespace

int sealed_precheck(const image_table_view& table,
                    uint32_t seal_flags,
                    const pelk_mtd_info* partitions,
                    ab_run* ab) {
  char problem[kTableProblemChars];
  int status = kStatusOk;
  if ((seal_flags & kSealBound) != 0)
    status = check_binding(table, seal_flags, partitions, problem);
  if (status == kStatusOk) {
    // Every partition held to the erase size its line lists (no
    // geometry); the run still asks each device for its own.
    uint32_t failed = 0;
    status = update_fit_check(table, partitions, nullptr, 0, &failed, problem);
    if (status == kStatusOk) {
      status = ab_check(table, seal_flags, partitions, ab);
      if (status != kStatusOk)
        return status;
      if (ab->slots)
        status = slot_env_fit_check(ab->record, partitions, problem);
      // An A/B run writes only the slot that is not running; the running
      // one is opened for reading.
      const uint32_t entries =
          ab->slots ? ab->record.slot_entries[ab->target] : ~0u;
      if (status == kStatusOk)
        return device_precheck(table, entries, partitions, nullptr, 0);
    }
  }
  if (status != kStatusOk)
    report_line(problem);
  return status;
}
