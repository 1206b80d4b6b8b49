#pragma once
// Everything the program does from its entry: the standard descriptors,
// SIGPIPE and the silent end on std::terminate set up, then the compose run.
// Returns the exit status after success.

#include "main/compose.h"

int run_program(ComposeRun run);
