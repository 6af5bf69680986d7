#include <gtest/gtest.h>

#include "printing/cups/cups_backend.hpp"
#include "support.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    merivane::testing::init_scratch();
    merivane::set_printer_backend(merivane::make_cups_backend());
    int status = RUN_ALL_TESTS();
    merivane::testing::PrivateCupsd::shutdown();
    // A failed run keeps its folders (outputs, scheduler logs) for a look.
    if (status == 0) merivane::testing::remove_scratch();
    return status;
}
