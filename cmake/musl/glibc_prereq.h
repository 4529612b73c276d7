/* Forced into every C++ compilation of the musl build. The C++ headers
   come from the cross compiler, which was configured for glibc: their
   bits/os_defines.h asks __GLIBC_PREREQ about glibc versions. musl is no
   glibc, so every such question answers "no". Only header-only parts of
   the C++ library are used (no exceptions, no RTTI, no iostreams), and
   none of them depends on the answer. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
