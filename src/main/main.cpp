#include "main/compose.h"

int main() {
  run_compose();
  return 0;
}
