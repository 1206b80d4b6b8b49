// The program entry. Arguments are ignored; the request comes on standard
// input and the result line goes to standard output.

#include "main/program.h"

int main() { return run_program(ComposeRun::StreamedWhereItCan); }
