/*
 * Replaces the global operator new and delete so that each request raises the maximum held by
 * every probe live on the calling thread.
 */
#include "tests/app/allocation_probe.h"

#include <cstdlib>
#include <new>

namespace vesk::test {
namespace {

thread_local LargestAllocation* active = nullptr;

}  // namespace

void note_allocation(std::size_t size) {
  for (LargestAllocation* p = active; p != nullptr; p = p->outer_) {
    if (size > p->largest_) p->largest_ = size;
  }
}

LargestAllocation::LargestAllocation() : outer_(active) { active = this; }

// Unlinks by restoring the outer probe, so probes must end in reverse order of construction, on
// the thread that made them.
LargestAllocation::~LargestAllocation() { active = outer_; }

}  // namespace vesk::test

// The program's operator new, forwarding to malloc as the default one does.
void* operator new(std::size_t size) {
  vesk::test::note_allocation(size);
  // malloc(0) may return null, which would read as out of memory here.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
