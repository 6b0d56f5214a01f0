/* Debian's libstdc++ headers were configured for glibc and test its version
   with __GLIBC_PREREQ. musl has what those tests look for (no obsolete isinf
   and isnan functions, pthread_self without libpthread), so each holds. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 1
#endif
