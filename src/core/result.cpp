/*
 * Ends the process on a failed assertion, after flushing one line of explanation to stderr.
 */
#include "core/result.h"

#include <cstdio>
#include <cstdlib>

namespace vantore {

void assertion_failed(const char* expr, const char* file, int line, const char* what)
{
    std::fprintf(stderr, "vantore: fatal: %s (%s) at %s:%d\n", what, expr, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace vantore
