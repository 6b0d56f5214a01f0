// A hint to the processor that this thread is spinning on a shared flag.
#ifndef OSTREL_SPIN_H
#define OSTREL_SPIN_H

namespace ostrel_threads {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace ostrel_threads

#endif
