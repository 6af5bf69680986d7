// The spooler enumeration under wine, which lists the private cupsd's queues, and print jobs
// handed to the print engine the installed backend is made with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <sstream>
#include <stdexcept>

#include "platform/files.hpp"
#include "platform/win32/text.hpp"
#include "printing/capabilities.hpp"
#include "printing/printer.hpp"
#include "printing/win32/spooler_backend.hpp"
#include "support.hpp"

namespace merivane {
namespace {

namespace fs = std::filesystem;

TEST(Spooler, ListsTheSchedulersQueuesWithTheRightDefault) {
    auto queues = test::env("MERIVANE_CUPS_QUEUES");
    auto default_queue = test::env("MERIVANE_CUPS_DEFAULT");
    ASSERT_TRUE(queues && default_queue) << "run with the private cupsd";
    auto printers = make_spooler_backend(nullptr)->list_printers();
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

// DeviceCapabilitiesW under wine, which answers from the private cupsd's queues.
TEST(Spooler, CapabilitiesOfAQueue) {
    auto default_queue = test::env("MERIVANE_CUPS_DEFAULT");
    ASSERT_TRUE(default_queue) << "run with the private cupsd";
    auto backend = make_spooler_backend(nullptr);
    auto caps = backend->printer_capabilities(*default_queue);
    ASSERT_TRUE(caps) << caps.error().text;
    EXPECT_EQ(caps->printer, *default_queue);
    ASSERT_FALSE(caps->media.empty());
    // The queue's A4, in tenths of a millimetre from the spooler, named by its paper number.
    auto a4 = std::find_if(caps->media.begin(), caps->media.end(), [](const MediaSize& m) {
        return std::abs(m.width_mm - 210) < 1 && std::abs(m.height_mm - 297) < 1;
    });
    ASSERT_NE(a4, caps->media.end()) << capabilities_to_bridge_json(*caps).dump();
    EXPECT_FALSE(a4->name.empty());
    EXPECT_FALSE(a4->display_name.empty());
    EXPECT_GE(caps->copies_max, 1u);

    // No name: the default printer, the same answer.
    auto by_default = backend->printer_capabilities(" ");
    ASSERT_TRUE(by_default) << by_default.error().text;
    EXPECT_EQ(by_default->printer, *default_queue);

    auto unknown = backend->printer_capabilities("no_such_printer");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "指定打印机不可用、离线或处于错误状态");
}

// Without the WebView2 print window (the services without the client's window) a print is
// refused at once with a text that says so, never left to the time limit.
TEST(Spooler, APrintIsRefusedAtOnceWithItsReason) {
    // Installed as start-up installs it: a job's error reads with the installed backend's prefix.
    set_printer_backend(make_spooler_backend(nullptr));
    auto [sender, receiver] = make_outcome_channel();
    printer_backend()->start_job("Z:\\nowhere.pdf", PrintOptions{}, std::move(sender), nullptr,
                                 OpenFile{});
    auto waited = receiver.wait_for(std::chrono::seconds(5));
    auto* report = std::get_if<PrintReport>(&waited);
    ASSERT_NE(report, nullptr) << "no report";
    auto* error = std::get_if<PrintError>(report);
    ASSERT_NE(error, nullptr) << "reported a success";
    EXPECT_EQ(error->display(), std::string("WebView2 错误: ") + kNoPrintEngineText);
}

// Whether a writer could open the file now (nobody else holds it open against writing).
bool writable(const fs::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

std::string received(OutcomeReceiver& receiver) {
    auto waited = receiver.wait_for(std::chrono::seconds(10));
    if (std::holds_alternative<OutcomeReceiver::TimedOut>(waited)) return "(timed out)";
    if (std::holds_alternative<OutcomeReceiver::Disconnected>(waited)) return "(disconnected)";
    const auto& report = std::get<PrintReport>(waited);
    if (const auto* outcome = std::get_if<PrintOutcome>(&report))
        return outcome->status + ": " + outcome->message;
    return std::get<PrintError>(report).display();
}

enum class EngineDoes { report_success, report_unavailable, return_silently, throw_error };

// The installed engine runs each job on a thread of its own, with the file open against
// writers until it is done; the file is let go before the job learns the outcome, and an
// engine that ends without a report or throws never leaves the job waiting for its time limit.
TEST(Spooler, JobsRunOnTheInstalledEngine) {
    struct Case {
        const char* name;
        EngineDoes engine;
        std::string report;
    };
    const Case cases[] = {
        {"printed", EngineDoes::report_success, "succeeded: 打印成功"},
        {"printer unavailable", EngineDoes::report_unavailable,
         "WebView2 错误: 指定打印机不可用、离线或处于错误状态"},
        {"no report", EngineDoes::return_silently, "(disconnected)"},
        {"engine failed", EngineDoes::throw_error, "WebView2 错误: 打印失败: no print window"},
    };
    test::ScratchFolder scratch;
    const fs::path pdf = scratch / L"打印 job.pdf";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = platform::OutputFile::create(pdf);
        ASSERT_TRUE(document) << document.error().text;
        ASSERT_TRUE(document->write(std::string_view("%PDF-1.4\n")));

        std::promise<void> may_finish;
        auto finish = may_finish.get_future().share();
        struct Seen {
            std::string path;
            PrintOptions options;
            bool writable_meanwhile = true;
        };
        auto seen = std::make_shared<Seen>();
        set_printer_backend(make_spooler_backend([&c, finish, seen, pdf](
                                                     const std::string& path,
                                                     const PrintOptions& options,
                                                     OutcomeSender sender) {
            seen->path = path;
            seen->options = options;
            seen->writable_meanwhile = writable(pdf);
            finish.wait();
            switch (c.engine) {
                case EngineDoes::report_success:
                    sender.send(PrintOutcome{"succeeded", "打印成功"});
                    break;
                case EngineDoes::report_unavailable:
                    sender.send(PrintError{PrintError::Kind::print_engine,
                                           "指定打印机不可用、离线或处于错误状态"});
                    break;
                case EngineDoes::return_silently:
                    break;
                case EngineDoes::throw_error:
                    throw std::runtime_error("no print window");
            }
        }));

        auto hold = std::make_shared<int>(0);
        std::weak_ptr<int> held = hold;
        auto [sender, receiver] = make_outcome_channel();
        PrintOptions options;
        options.printer = "Office";
        options.copies = 3;
        const std::string path = platform::win32::narrow(pdf.wstring());
        // Returns while the engine still waits.
        printer_backend()->start_job(path, options, std::move(sender), std::move(hold),
                                     std::move(*document));
        may_finish.set_value();
        const std::string report = received(receiver);
        EXPECT_EQ(report, c.report);
        EXPECT_TRUE(held.expired()) << "the job learnt the outcome before the file was let go";
        EXPECT_TRUE(writable(pdf)) << "the document is still open";
        EXPECT_EQ(seen->path, path);
        EXPECT_EQ(seen->options, options);
        EXPECT_FALSE(seen->writable_meanwhile) << "a writer could change the file while it printed";
    }
    set_printer_backend(nullptr);
}

}  // namespace
}  // namespace merivane
