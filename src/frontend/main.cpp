// Entry point: the run.
#include "frontend/command_line.h"

int main(int argc, char** argv) { return tulvo::runTulvo(argc, argv); }
