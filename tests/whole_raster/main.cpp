// The program with every request taken by the whole-raster run, for tests
// that compare the streamed run against it.

#include "main/program.h"

int main() { return run_program(ComposeRun::WholeRaster); }
