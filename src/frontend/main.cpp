// Entry point: start-up, then the run.
#include "frontend/command_line.h"
#include "modelling/model_state.h"

int main(int argc, char** argv) {
  tulvo::initializeModelling();
  return tulvo::runTulvo(argc, argv);
}
