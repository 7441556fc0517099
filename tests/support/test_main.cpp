// Test entry point: the start-up that the program does before its command line (meter, random
// table, fixed-point tables), then every test of the suite.
#include <gtest/gtest.h>

#include "modelling/model_state.h"

int main(int argc, char** argv) {
  tulvo::initializeModelling();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
