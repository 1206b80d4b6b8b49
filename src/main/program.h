#pragma once
// Everything the program does from its entry: the standard descriptors and
// SIGPIPE set up, then the compose run, with the net for running out of
// memory outside its steps. Returns the exit status after success.

#include "main/compose.h"

int run_program(ComposeRun run);
