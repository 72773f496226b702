/*
 * A single test that passes once the program builds and runs.
 */
#include <gtest/gtest.h>
TEST(JsonSmoke, Builds) { SUCCEED(); }
