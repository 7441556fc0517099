// GappedContextModel: placeholder with the interface the predictor calls; it appends no input yet.
#pragma once

#include <cstdint>

namespace tulvo {

class LogisticMixer;

class GappedContextModel {
 public:
  void contribute(LogisticMixer& /*mixer*/, std::int32_t /*lengthLog*/, std::int32_t /*known*/) {  }
};

}  // namespace tulvo
