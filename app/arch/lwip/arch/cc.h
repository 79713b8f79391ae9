// Compiler and platform glue of the lwIP build: Linux with a C library.
#ifndef KARVEL_LWIP_ARCH_CC_H
#define KARVEL_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

// Zero lets lwIP include the standard header itself.
#define LWIP_NO_STDINT_H 0
#define LWIP_NO_INTTYPES_H 0
#define LWIP_NO_LIMITS_H 0
#define LWIP_NO_CTYPE_H 0

#define LWIP_RAND() ((u32_t)random())

// The argument brings its own parentheses: LWIP_PLATFORM_DIAG(("n=%d", n)) becomes printf ("n=%d",
// n).
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
// Here the argument is a plain string. The macro does not return: abort ends the process.
#define LWIP_PLATFORM_ASSERT(x)                                                     \
  do {                                                                              \
    fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                        \
  } while (0)

#endif
