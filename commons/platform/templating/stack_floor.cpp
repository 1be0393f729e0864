/*
 * Takes the calling thread's stack bounds from pthread, returns an address a quarter of the way up
 * from the low end, and keeps it per thread after the first call.
 */
#include "commons/platform/templating/stack_floor.h"

#include <pthread.h>

#include <cstddef>

namespace installer_commons::platform::templating::detail {
namespace {

std::uintptr_t find_stack_floor() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* lowest = nullptr;
    std::size_t size = 0;
    const int found = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    if (found != 0) return 0;
    // For an 8 MiB stack starting at 0x1000000 this gives 0x1200000.
    return reinterpret_cast<std::uintptr_t>(lowest) + size / 4;
}

}  // namespace

std::uintptr_t stack_floor() {
    thread_local const std::uintptr_t floor = find_stack_floor();
    return floor;
}

}  // namespace installer_commons::platform::templating::detail
