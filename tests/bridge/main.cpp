/*
 * Runs the bridge tests, or answers as the second user instead, with the CUPS backend set before
 * either path.
 */
#include <gtest/gtest.h>

#include <string>

#include "printing/cups/cups_backend.hpp"
#include "test_support.hpp"

namespace merivane::testing {
int answer_as_second_user(const std::string& pdf_url);
}

int main(int argc, char** argv) {
    merivane::set_printer_backend(merivane::make_cups_backend());
    // Run by the private-base test as another user: answers its requests and ends.
    if (argc == 3 && std::string(argv[1]) == "--second-user") {
        return merivane::testing::answer_as_second_user(argv[2]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    merivane::testing::init_scratch();
    int status = RUN_ALL_TESTS();
    std::error_code ec;
    // Passing an error code keeps a failed cleanup from throwing, so the test status is still
    // returned.
    std::filesystem::remove_all(merivane::testing::scratch_root(), ec);
    return status;
}
