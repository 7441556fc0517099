// ModellingSession: everything one coding session's models share and nothing else does: the
// modelling state (the history and the bits of the byte being coded), the random source, the
// meter their tables are counted in, and where their notes go.
//
// The bit predictor owns one session; every model it creates gets a reference to it at
// construction (reading the state, drawing from the random source, counting its tables). Two
// sessions in one process are fully independent, which is what lets tests and fuzz targets run
// many round trips side by side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/model_notes.h"
#include "common/resource_meter.h"
#include "modelling/lagged_random.h"
#include "modelling/model_state.h"

namespace tulvo {

class BankMapGroup;
class PagePopulator;

struct ModellingSession {
  // The state's history is sized for the level (2^(19+level) bytes) at once; see
  // ModelState::TableSize for the compact sessions of the fuzz targets.
  ModellingSession(ResourceMeter& runMeter, std::int32_t level,
                   ModelState::TableSize tableSize = ModelState::TableSize::kForLevel)
      : meter(runMeter), state(runMeter, level, tableSize) {}
  ModellingSession(const ModellingSession&) = delete;
  ModellingSession& operator=(const ModellingSession&) = delete;

  ResourceMeter& meter;
  ModelState state;
  // On lines of its own: where the banks' serial passes run apart, the random source is written
  // by their thread and the state by the models' thread, every bit.
  alignas(64) LaggedRandom random;
  alignas(64) ModelNotes notes;  // standard output until a reader holds them
  // How many bytes the run will code, when the owner knows it (the archive's total size), or -1.
  // Only a hint for how the tables are backed (huge pages or not); no model and no archive
  // depends on it.
  std::int64_t expectedBytes = -1;
  // Where the large tables have their pages faulted in ahead (page_populator.h), or null for
  // their first touch; the pipeline's own while it runs. Changes no byte of any table.
  PagePopulator* pagePopulator = nullptr;
  // The hashed banks' serial passes run on a thread of their own, apart from the models that set
  // their contexts (bit_record.h): every bank then logs its contexts and defers every serial
  // pass to the record. Set before the models are made; changes no byte of any archive.
  bool serialPassesApart = false;
  // Where the hashed banks of the predictor's models keep their maps, so that one map pass per
  // bit covers all of them (bank_map_group.h): set by the predictor's models before they make
  // any model, which then passes it to its banks; null for models made on their own, whose banks
  // keep their own maps. The owner ends each bit's contributions with its finish(). Changes no
  // byte of any archive.
  BankMapGroup* bankMaps = nullptr;

  // How a model's table is used, which decides how its pages are backed: read and written at
  // random places all over from the start (kScattered), or filled from its start as the run goes
  // (kGrowing).
  enum class TableUse { kScattered, kGrowing };
  // Backs [data, data + bytes) for its use, before the table is first written: huge pages unless
  // the run is known to code fewer bytes than 1/256 of the table (huge pages save TLB misses in
  // proportion to the run's length and cost the zeroing of every 2 MiB page it touches at all,
  // so a small input at a high level keeps 4 KiB pages and zeroes only what it touches); a
  // scattered table of a run that knows its length is also faulted in ahead where a populator
  // runs (one of unknown length may be short, and would be given memory it never uses). Changes
  // no byte of the table.
  void backTable(void* data, std::size_t bytes, TableUse use) const;
};

}  // namespace tulvo
