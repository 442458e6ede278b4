/*
 * Fails unless getversion() returns exactly 2, so a version bump must change both.
 */
#include <gtest/gtest.h>
#include "chorus.h"
TEST(Smoke, Version) { EXPECT_EQ(getversion(), 2); }
