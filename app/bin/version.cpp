/*
 * Returns the KARVEL_VERSION text, or "unknown" when the build defines none.
 */
#include "app/bin/karvel.h"

#ifndef KARVEL_VERSION
#define KARVEL_VERSION "unknown"
#endif

namespace karvel::bin {

std::string_view Version() { return KARVEL_VERSION; }

}  // namespace karvel::bin
