#include "device_precheck.h"

#include "mtd_device.h"

int device_precheck(const image_table_view& table,
                    uint32_t entries,
                    const pelk_mtd_info* partitions,
                    const partition_geometry* geometry,
                    size_t count) {
  const uint32_t table_size = image_table_size(table);
  size_t k = 0;
  for (const pelk_mtd_info* m = partitions; m; m = m->next, ++k) {
    // An entry reaches m when its range holds one of m's bytes; the whole
    // table fits, so that is exactly when the run cuts a piece for m.
    bool reached = false;
    for (uint32_t p = 0; p < table_size; p += kEntryBytes) {
      if (((entries >> (p / kEntryBytes)) & 1u) == 0)
        continue;
      const image_entry e = image_table_entry(table, p);
      reached =
          reached || (m->start < m->end && e.flash_start_address < m->end &&
                      m->start <= e.flash_end_address);
    }
    if (!reached)
      continue;
    const partition_geometry g = geometry_at(*m, k, geometry, count);
    const uint32_t erasesize = g.known ? g.erasesize : 0;
    const int status =
        pelk_flash_check(m->dev_path, m->end - m->start, erasesize);
    if (status != kStatusOk)
      return status;
  }
  return kStatusOk;
}
