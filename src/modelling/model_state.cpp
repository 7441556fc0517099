#include "modelling/model_state.h"

namespace tulvo {

ModelState::ModelState(ResourceMeter& meter, std::int32_t sessionLevel)
    : level(sessionLevel),
      history_(meter, std::int32_t{1} << (19 + sessionLevel)),
      historyMask_((std::uint32_t{1} << (19 + sessionLevel)) - 1u) {}

}  // namespace tulvo
