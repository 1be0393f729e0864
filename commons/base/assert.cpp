#include "commons/base/assert.h"

#include <cstdio>
#include <cstdlib>

namespace installer_commons::base {

void invariant_broken(const char* condition, const char* what, std::source_location where) {
    // Nothing that could allocate or take a lock: the program is already in
    // a state its own code says cannot happen.
    std::fprintf(stderr, "Invariant broken at %s:%u in %s: %s (%s)\n", where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name(), what, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace installer_commons::base
