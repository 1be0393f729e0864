#include <gtest/gtest.h>

#include "commons/base/log.h"

int main(int argc, char** argv) {
    installer_commons::base::log::init_from_env(installer_commons::base::Environment::read_process());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
