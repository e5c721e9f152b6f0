// The test program's main: the rendering library can't be shut down, so the
// process ends at once after the cases, with its peers still up.

#include <gtest/gtest.h>

#include "studio_engine/libobs_tests/libobs_harness.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    vantore::testing::end_libobs_process(result);
}
