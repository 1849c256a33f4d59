#include "app/processing/jpeg_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <jpeglib.h>

namespace trellin::processing::jpeg_memory {

namespace {

std::atomic<long long> marked{0};

// Blocks from this size on hold at least one huge page whole, wherever they start.
constexpr std::size_t MARKED_FROM = std::size_t{4} << 20;
constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;

// Marks the huge pages that lie whole inside the block. Only a hint: where
// the kernel gives none, the block keeps small pages.
void mark_for_huge_pages(void* block, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t end = (begin + size) & ~(HUGE_PAGE - 1);
  if (end <= first) return;
  madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  marked.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

long long large_blocks_marked() { return marked.load(std::memory_order_relaxed); }

}  // namespace trellin::processing::jpeg_memory

extern "C" {

void* jpeg_get_large(j_common_ptr, std::size_t size) {
  void* block = std::malloc(size);
  if (block && size >= trellin::processing::jpeg_memory::MARKED_FROM) {
    trellin::processing::jpeg_memory::mark_for_huge_pages(block, size);
  }
  return block;
}

void jpeg_free_large(j_common_ptr, void* block, std::size_t) { std::free(block); }

}  // extern "C"
