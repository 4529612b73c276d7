#include "sealed_precheck.h"

#include "device_precheck.h"
#include "mtd_listing.h"
#include "report.h"
#include "table_binding.h"
#include "table_seal.h"
#include "update_fit.h"

namespace {

constexpr char kProcMtd[] = "/proc/mtd";
constexpr size_t kCompatibleBytes = 512;

// Checks the binding against the device; prints its line when it holds.
int check_binding(const image_table_view& table,
                  const pelk_mtd_info* partitions,
                  const mtd_listing& listing,
                  char (&problem)[kTableProblemChars]) {
  table_binding binding;
  if (table_binding_read(table, &binding, problem) != 0)
    return kStatusRefused;
  char compatible[kCompatibleBytes];
  if (binding.compatible_length != 0) {
    const long length =
        read_small_file(kCompatiblePath, compatible, sizeof compatible);
    if (binding_check_compatible(binding, compatible, length, problem) != 0)
      return kStatusRefused;
  }
  if (binding_check_layout(binding, partitions, listing.parts, listing.count,
                           problem) != 0)
    return kStatusRefused;
  report("image table binding checked:");
  if (binding.compatible_length != 0) {
    const uint32_t n = binding.compatible_length;
    for (uint32_t i = 0; i < n; ++i)
      compatible[i] = binding.compatible[i];
    compatible[n] = '\0';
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
                    const pelk_mtd_info* partitions) {
  char problem[kTableProblemChars];
  mtd_listing listing;
  mtd_listing_read(kProcMtd, &listing);
  int status = kStatusOk;
  if ((seal_flags & kSealBound) != 0)
    status = check_binding(table, partitions, listing, problem);
  if (status == kStatusOk) {
    // The listed erase size of each partition the map and the listing
    // agree on; the run still asks each device for its own.
    partition_geometry geometry[kMaxListed];
    size_t count = 0;
    for (const pelk_mtd_info* p = partitions; p && count < listing.count;
         p = p->next, ++count)
      geometry[count] = {listing.parts[count].erasesize,
                         listing.sizes[count] == p->end - p->start};
    uint32_t failed = 0;
    status =
        update_fit_check(table, partitions, geometry, count, &failed, problem);
    if (status == kStatusOk)
      return device_precheck(table, partitions, geometry, count);
  }
  if (status != kStatusOk)
    report_line(problem);
  return status;
}
