/*
 * Sets glibc's trim threshold, which decides when free heap is returned.
 */
#include "commons/base/heap_policy.h"

#include <malloc.h>

namespace installer_commons::base {

void keep_freed_heap_memory() { ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024); }

}  // namespace installer_commons::base
