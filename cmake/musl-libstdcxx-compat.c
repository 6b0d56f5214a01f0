/* Debian's libstdc++.a and libgcc_eh.a were built against glibc and name
   three glibc symbols musl lacks. The musl build's C++ test programs are built
   without exceptions and use nothing that needs these, so the stand-ins only
   have to be safe. The kernels need none of them. */
#include <stdint.h>
#include <stdlib.h>

/* Nonzero while the process has one thread; zero keeps libstdc++'s reference
   counts atomic, which is right in every case. */
char __libc_single_threaded = 0;

/* The loaded object holding an address, for the unwinder. "None" leaves it no
   frames: a C++ throw ends in std::terminate, as one without a handler does. */
struct dl_find_object;
int _dl_find_object(void *address, struct dl_find_object *result) {
    (void)address;
    (void)result;
    return -1;
}

/* Only std::random_device draws from it, and no test uses one. */
uint32_t arc4random(void) { abort(); }
