/*
 * Shrinks a buffer's range inward to 2 MiB boundaries and passes it to madvise, whose result is
 * ignored.
 */
#include "routing/graph/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace qv::routing {

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  // From 4 MiB up, any alignment leaves one whole huge page inside.
  if (bytes < 2 * kHuge)
    return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin)
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace qv::routing
