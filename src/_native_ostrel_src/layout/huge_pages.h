// Large scratch blocks on huge pages, where the system offers them.
//
// The layout reads and writes rows of its buffers at random: at millions of
// rows nearly every access of a 4 KiB page misses the TLB, and a page walk
// costs about as much as the access. Linux backs a region marked
// MADV_HUGEPAGE with 2 MiB pages as it is first touched (with transparent
// huge pages set to "always" or "madvise"). Elsewhere, or when the system
// refuses, nothing changes: the same bytes, only slower.
#ifndef OSTREL_HUGE_PAGES_H
#define OSTREL_HUGE_PAGES_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace trovak_layout {

constexpr size_t kHugePage = size_t{2} << 20;

// Marks the whole 2 MiB pages inside [p, p + bytes) (nothing when there are
// none). Call it before the block is first written: pages already touched
// are only merged later, if ever. Only the block's own pages are marked; when
// malloc took it from its heap rather than a mapping of its own (glibc's
// threshold for that moves up to 32 MiB), the mark is a hint all the same.
inline void advise_huge_pages(void *p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (!p || bytes < 2 * kHugePage) return;
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + bytes) & ~uintptr_t{kHugePage - 1};
    if (hi > lo) (void)madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// count objects of T from calloc (zeroed) or malloc, marked as above;
// null when the memory cannot be had. Freed by std::free.
template <class T>
T *alloc_huge(size_t count, bool zeroed) {
    void *p = zeroed ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T));
    advise_huge_pages(p, count * sizeof(T));
    return static_cast<T *>(p);
}

}  // namespace trovak_layout

#endif  // OSTREL_HUGE_PAGES_H
