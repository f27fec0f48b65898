#pragma once

// Watches the sizes this thread asks operator new for, so a test can show
// that a decoder does not allocate by a count it has not seen bytes for.

#include <cstddef>

namespace vesk::test {

class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  LargestAllocation(const LargestAllocation&) = delete;
  LargestAllocation& operator=(const LargestAllocation&) = delete;

  // The largest single request since construction.
  std::size_t bytes() const { return largest_; }

 private:
  friend void note_allocation(std::size_t size);
  LargestAllocation* outer_;
  std::size_t largest_ = 0;
};

}  // namespace vesk::test
