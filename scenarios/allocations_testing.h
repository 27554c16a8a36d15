// Counts the calling thread's heap allocations, for tests that hold code to
// reusing its memory. It replaces the global operator new and delete:
// include it in one source file of a test program only.
//
//   EXPECT_EQ(scw::testing::allocationsOf([&] { object.update(...); }), 0);
#pragma once

#include <cstdlib>
#include <new>

// GCC takes the replaced pair for a mismatch once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace scw::testing::allocation_count {
inline thread_local bool counting = false;
inline thread_local int count = 0;
}  // namespace scw::testing::allocation_count

void* operator new(std::size_t size) {
  if (scw::testing::allocation_count::counting) ++scw::testing::allocation_count::count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace scw::testing {

// The allocations the call makes on this thread.
template <typename Call>
int allocationsOf(Call&& call) {
  allocation_count::count = 0;
  allocation_count::counting = true;
  call();
  allocation_count::counting = false;
  return allocation_count::count;
}

}  // namespace scw::testing
