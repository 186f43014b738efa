#include "src/startup.h"

int main() {
  shell::run();
  return 0;
}
