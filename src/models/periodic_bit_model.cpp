// Construction of the periodic bit model; the per-bit work is inline in the header.
#include "models/periodic_bit_model.h"

namespace tulvo {

// Index 2 is at most 0xFFFF + 512, so the three ranges fit the table exactly.
static_assert(PeriodicBitModel::kStateBytes == 256 + 256 + 65536);

PeriodicBitModel::PeriodicBitModel(ModellingSession& session)
    : state_(session.state),
      states_(session.meter, kStateBytes),
      maps_{BitHistoryMap(session), BitHistoryMap(session), BitHistoryMap(session)} {}

}  // namespace tulvo
