// The entry point of every test program.
#include <gtest/gtest.h>

#include "base/process_exit.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  // Sessions started by a test may still be winding down on their own threads.
  vesk::exit_leaving_workers(failed);
}
