#include "common/lib/ticks.h"

#include <atomic>

#include "platform/clock.h"

namespace vt {
namespace {
std::atomic<TTickSource> g_source{nullptr};
}  // namespace

uint32_t TickNow() {
  const TTickSource source = g_source.load(std::memory_order_acquire);
  return source ? source() : TickCount32();
}

TTickSource SetTickSource(TTickSource source) { return g_source.exchange(source); }

}  // namespace vt
