/*
 * Reads the tick count from the installed source when one is set, and from the system's count
 * otherwise.
 */
#include "common/lib/ticks.h"

#include <atomic>

#include "platform/clock.h"

namespace vt {
namespace {
std::atomic<TickSource> g_source{nullptr};
}  // namespace

uint32_t TickNow() {
  const TickSource source = g_source.load(std::memory_order_acquire);
  return source ? source() : TickCount32();
}

TickSource SetTickSource(TickSource source) { return g_source.exchange(source); }

}  // namespace vt
