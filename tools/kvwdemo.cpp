// Demonstration of the library on a data root of its own.
#include <cstdio>

#include "foundation/context.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvwdemo <data root folder>\n");
    return 2;
  }
  kvw::platform::Env* env = kvw::platform::GetEnv();
  if (!env->CreateDirs(argv[1]).ok()) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  std::printf("data root %s ready\n", argv[1]);
  return 0;
}
