// Entry of every test executable; also the entry of child processes.
#include <gtest/gtest.h>

#include "testing/child_process.h"

int main(int argc, char** argv) {
  int code = 0;
  if (kvw::testing::MaybeRunChild(argc, argv, &code)) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
