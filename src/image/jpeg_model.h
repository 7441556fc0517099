// JpegModel: predicts the Huffman-coded bits of baseline JPEG scans.
//
// Per coded bit the predictor calls contribute() before any other model. The model first lets its
// JpegStreamTracker consume the bit just coded; while the tracker is inside a scan it hashes 19
// contexts of the coming bit (code prefix, zig-zag position, component, recent symbols, the
// neighbour predictions), looks their bit histories up in its slot table, mixes their predictions
// in its own mixer, refines the result twice and gives the predictor's mixer one stretched input.
//
// Reads the modelling state; gives one mixer input and a non-zero result while coding JPEG data. Easy to
// get wrong: the order of the learning steps (state bytes, then the mixer, then the maps and
// refiners inside their lookups) and the three-bit group phase are part of the coded format.
#pragma once

#include <cstdint>
#include <memory>

#include "image/jpeg_stream_tracker.h"
#include "modelling/modelling_session.h"

namespace tulvo {

class BitRecord;

// Aligned to a cache line, so that the object has its lines to itself: the pipeline's stages
// run on different cores, and a neighbour that another stage writes would share a line with it.
class alignas(64) JpegModel {
 public:
  // Inside a scan; nothing outside one.
  static constexpr std::int32_t kInputsPerBit = 1;

  explicit JpegModel(ModellingSession& session);
  ~JpegModel();
  JpegModel(const JpegModel&) = delete;
  JpegModel& operator=(const JpegModel&) = delete;

  // Runs the tracker for the bit just coded; inside a scan appends exactly one input to mixer and
  // returns 1. Otherwise appends nothing and returns 1 for the rest of a byte in which an image
  // ended or failed, else 0.
  std::int32_t contribute(BitRecord& record);

  const JpegStreamTracker& tracker() const { return tracker_; }

 private:
  struct CoefficientTables;  // the tables, created on the first prediction

  std::int32_t predict();  // the JPEG prediction of the next bit, 12 bits

  ModellingSession& session_;
  JpegStreamTracker tracker_;
  std::unique_ptr<CoefficientTables> tables_;
};

}  // namespace tulvo
