#include <gtest/gtest.h>

#include "test_support.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    merivane::testing::init_scratch();
    int status = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(merivane::testing::scratch_root(), ec);
    return status;
}
