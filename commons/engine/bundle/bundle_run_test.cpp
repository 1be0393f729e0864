#include "commons/engine/bundle/bundle_run.h"

#include <gtest/gtest.h>

TEST(BundleRunPlaceholder, Builds) { SUCCEED(); }
