// The test program's operator new refuses requests no machine can meet with
// std::bad_alloc. The sanitizers' own operator new ends the program instead
// of throwing, and tests use such a request to make a call fail inside a
// locked section. Everything else goes to malloc, which the sanitizers
// still watch.
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kRefused = std::size_t{1} << 44;  // 16 TiB

void* Allocate(std::size_t n) {
  if (n >= kRefused) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
