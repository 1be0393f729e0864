#include <gtest/gtest.h>

#include "commons/base/heap_policy.h"
#include "commons/base/log.h"

int main(int argc, char** argv) {
    // As the installer does, so that what a test measures is the program's.
    installer_commons::base::keep_freed_heap_memory();
    installer_commons::base::log::init_from_env(installer_commons::base::Environment::read_process());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
