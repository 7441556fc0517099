// StrideContextModel: placeholder with the interface the predictor calls; it appends no input yet.
#pragma once

#include <cstdint>

namespace tulvo {

class LogisticMixer;

class StrideContextModel {
 public:
  void contribute(LogisticMixer& /*mixer*/) {  }
};

}  // namespace tulvo
