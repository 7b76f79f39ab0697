// Example program of the engine: grows with each layer.
#include <cstdio>

#include "kernel/errors.h"
#include "kernel/strings.h"

int main(int argc, char** argv) {
  const char* folder = argc > 1 ? argv[1] : ".";
  std::printf("holx demo (work folder %s)\n", folder);
  KNL_String text;
  xKNL_Exception(344).GetErrorText(&text);
  std::printf("error 344: %s\n", text.c_str());
  return 0;
}
