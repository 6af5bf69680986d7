#include <gtest/gtest.h>

#include "support.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    merivane::testing::init_scratch();
    int status = RUN_ALL_TESTS();
    merivane::testing::PrivateCupsd::shutdown();
    return status;
}
