// SeparatorDistanceModel: placeholder with the interface the predictor calls; it appends no input yet.
#pragma once

#include <cstdint>

namespace tulvo {

class LogisticMixer;

class SeparatorDistanceModel {
 public:
  void contribute(LogisticMixer& /*mixer*/) {  }
};

}  // namespace tulvo
