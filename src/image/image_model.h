// ImageModel: placeholder with the interface the predictor calls; it appends no input yet.
#pragma once

#include <cstdint>

namespace tulvo {

class LogisticMixer;

class ImageModel {
 public:
  std::int32_t contribute(LogisticMixer& /*mixer*/) { return 0; }
};

}  // namespace tulvo
