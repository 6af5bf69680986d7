// The spooler enumeration under wine, which lists the private cupsd's queues.
#include <gtest/gtest.h>

#include <sstream>

#include "printing/printer.hpp"
#include "printing/printer_backend.hpp"
#include "support.hpp"

namespace merivane {
namespace {

TEST(Spooler, ListsTheSchedulersQueuesWithTheRightDefault) {
    auto queues = test::env("MERIVANE_CUPS_QUEUES");
    auto default_queue = test::env("MERIVANE_CUPS_DEFAULT");
    ASSERT_TRUE(queues && default_queue) << "run with the private cupsd";
    auto printers = printer_backend().list_printers();
    ASSERT_TRUE(printers) << printers.error().text;

    std::istringstream names(*queues);
    std::string queue;
    while (names >> queue) {
        auto found = std::find_if(printers->begin(), printers->end(),
                                  [&](const PrinterRecord& r) { return r.name == queue; });
        ASSERT_NE(found, printers->end())
            << queue << " is not listed; listed: " << printers_to_bridge_json(*printers).dump();
        EXPECT_EQ(found->display_name, queue);
        EXPECT_EQ(found->is_default, queue == *default_queue) << queue;
    }
    // Exactly one printer is the default, and every record reads the same on the bridge.
    EXPECT_EQ(std::count_if(printers->begin(), printers->end(),
                            [](const PrinterRecord& r) { return r.is_default; }),
              1);
    auto json = printers_to_bridge_json(*printers);
    for (const auto& record : json) {
        EXPECT_EQ(record["description"], "");
        EXPECT_EQ(record["status"], "idle");
        EXPECT_EQ(record["options"], nlohmann::json::object());
    }
}

// Printing needs the WebView2 print window: until it exists, a print is refused at once with a
// text that says so, never left to the time limit.
TEST(Spooler, APrintIsRefusedAtOnceWithItsReason) {
    auto [sender, receiver] = make_outcome_channel();
    printer_backend().start_job("Z:\\nowhere.pdf", PrintOptions{}, std::move(sender), nullptr,
                                OpenFile{});
    auto waited = receiver.wait_for(std::chrono::seconds(5));
    auto* report = std::get_if<PrintReport>(&waited);
    ASSERT_NE(report, nullptr) << "no report";
    auto* error = std::get_if<PrintError>(report);
    ASSERT_NE(error, nullptr) << "reported a success";
    EXPECT_EQ(error->display(), std::string("WebView2 错误: ") + kNoPrintEngineText);
}

}  // namespace
}  // namespace merivane
