/*
 * Chooses a table's page backing from its size, its use and the expected run length.
 */
#include "modelling/modelling_session.h"

#include "common/huge_pages.h"
#include "common/page_populator.h"

namespace tulvo {

void ModellingSession::backTable(void* data, std::size_t bytes, TableUse use) const {
  // A 4 MiB table needs at least 16384 expected bytes; below that, populating is skipped too.
  if (expectedBytes >= 0 && expectedBytes < static_cast<std::int64_t>(bytes / 256u)) return;
  adviseHugePages(data, bytes);
  if (use == TableUse::kScattered && pagePopulator != nullptr && expectedBytes >= 0) pagePopulator->populate(data, bytes);
}

}  // namespace tulvo
