// The spooler enumeration under wine, which lists the private cupsd's queues, and print jobs
// handed to the print engine the installed backend is made with.
#include <windows.h>
#include <winspool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/win32/text.hpp"
#include "printing/capabilities.hpp"
#include "printing/pdf_document.hpp"
#include "printing/printer.hpp"
#include "printing/win32/spooler_backend.hpp"
#include "printing/win32/user_printer_settings.hpp"
#include "support.hpp"
#include "support/pdf_fixture.hpp"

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

// ---- the tray, set in the user's own settings of the printer for the time of a print ----

// The tray of the user's own settings of `printer` (PRINTER_INFO_9), as WebView2 starts from.
std::string user_tray(const std::string& printer) {
    std::wstring name = platform::win32::widen(printer);
    HANDLE handle = nullptr;
    if (!OpenPrinterW(name.data(), &handle, nullptr)) return "(no printer)";
    DWORD needed = 0;
    GetPrinterW(handle, 9, nullptr, 0, &needed);
    std::vector<std::uint64_t> buffer(needed / 8 + 1);
    std::string tray = "(none)";
    if (needed > 0 &&
        GetPrinterW(handle, 9, reinterpret_cast<BYTE*>(buffer.data()), needed, &needed)) {
        const auto* info = reinterpret_cast<const PRINTER_INFO_9W*>(buffer.data());
        if (info->pDevMode) tray = std::to_string(info->pDevMode->dmDefaultSource);
    }
    ClosePrinter(handle);
    return tray;
}

std::size_t records_in(const fs::path& folder) {
    std::error_code error;
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder, error)) ++count;
    return count;
}

// The queue with two trays, and the number the spooler lists one of them by: one that the
// user's settings do not hold now.
struct Trays {
    std::string queue;
    std::string second;
};

std::optional<Trays> trays_queue() {
    auto queue = test::env("MERIVANE_CUPS_TRAYS");
    if (!queue) return std::nullopt;
    auto caps = make_spooler_backend(nullptr)->printer_capabilities(*queue);
    if (!caps) return std::nullopt;
    const std::string now = user_tray(*queue);
    Trays trays{*queue, ""};
    for (const auto& t : caps->trays)
        if ((t.display_name == "Lower Tray" || t.display_name == "Upper Tray") && t.name != now)
            trays.second = t.name;
    if (trays.second.empty()) return std::nullopt;
    return trays;
}

using std::chrono::milliseconds;

// The gate of a printer: who waits for whom, and what a time-out lets go.
TEST(Spooler, PrintsWithoutATrayShareAndOneWithATrayWaitsForThemAndGoesFirst) {
    spooler::PrinterGate gate;
    ASSERT_TRUE(gate.enter(false, milliseconds(0)));
    ASSERT_TRUE(gate.enter(false, milliseconds(0))) << "prints without a tray share the printer";
    EXPECT_FALSE(gate.try_enter_alone());
    EXPECT_FALSE(gate.enter(true, milliseconds(50))) << "a tray was set while others printed";

    // A print with a tray waits for both; meanwhile a print without one that comes later waits
    // behind it, and enters when the tray print has left.
    auto alone = std::async(std::launch::async, [&] { return gate.enter(true, milliseconds(5000)); });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(gate.enter(false, milliseconds(100))) << "a later print went before the tray";
    auto later = std::async(std::launch::async, [&] { return gate.enter(false, milliseconds(5000)); });
    gate.leave(false);
    gate.leave(false);
    ASSERT_TRUE(alone.get());
    EXPECT_EQ(later.wait_for(milliseconds(100)), std::future_status::timeout)
        << "a print started while the tray was set";
    gate.leave(true);
    ASSERT_TRUE(later.get());

    // A tray print whose time ran out lets the prints it held back go.
    auto waiting = std::async(std::launch::async, [&] { return gate.enter(true, milliseconds(200)); });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(gate.enter(false, milliseconds(2000))) << "held back by a tray print that gave up";
    EXPECT_FALSE(waiting.get());
    gate.leave(false);
    gate.leave(false);
    EXPECT_TRUE(gate.try_enter_alone());
    gate.leave(true);
}

// Many prints at once, with and without trays: a tray print is never in with anyone else, and
// every print gets its turn well within its limit.
TEST(Spooler, TheGateHoldsUnderManyPrintsAtOnce) {
    spooler::PrinterGate gate;
    std::atomic<int> alone_in{0};
    std::atomic<int> sharing_in{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 150; ++round) {
                const bool alone = (round + t) % 5 == 0;
                if (!gate.enter(alone, milliseconds(20000))) {
                    ++refused;
                    continue;
                }
                if (alone) {
                    if (alone_in.fetch_add(1) != 0 || sharing_in.load() != 0) ++overlaps;
                } else {
                    sharing_in.fetch_add(1);
                    if (alone_in.load() != 0) ++overlaps;
                }
                std::this_thread::yield();
                (alone ? alone_in : sharing_in).fetch_sub(1);
                gate.leave(alone);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(gate.try_enter_alone()) << "a turn was never given back";
}

// A print with a tray has the printer to itself while the tray is set; prints without one share
// it, and a print on another printer does not wait. Letting the turn go puts the user's settings
// back and leaves no record.
TEST(Spooler, ATrayIsTheUsersOnlyWhileItsPrintHoldsThePrinter) {
    auto trays = trays_queue();
    ASSERT_TRUE(trays) << "run with the private cupsd and its queue with trays";
    auto other = test::env("MERIVANE_CUPS_DEFAULT");
    ASSERT_TRUE(other);
    test::ScratchFolder records;
    spooler::UserPrinterSettings settings(records.path());
    const std::string before = user_tray(trays->queue);
    ASSERT_NE(before, trays->second);
    {
        auto turn = settings.take_turn(trays->queue, trays->second, milliseconds(1000));
        ASSERT_TRUE(turn) << turn.error().text;
        EXPECT_EQ(user_tray(trays->queue), trays->second);
        EXPECT_EQ(records_in(records.path()), 1u);

        auto waiting = settings.take_turn(trays->queue, std::nullopt, milliseconds(300));
        ASSERT_FALSE(waiting) << "a print without the tray started while it was set";
        EXPECT_EQ(waiting.error().kind, PrintError::Kind::timeout);
        EXPECT_EQ(waiting.error().text, "打印超时 (300ms)");
        EXPECT_TRUE(settings.take_turn(*other, std::nullopt, milliseconds(300)))
            << "another printer waited";
    }
    EXPECT_EQ(user_tray(trays->queue), before);
    EXPECT_EQ(records_in(records.path()), 0u);
    auto first = settings.take_turn(trays->queue, std::nullopt, milliseconds(300));
    auto second = settings.take_turn(trays->queue, std::nullopt, milliseconds(300));
    EXPECT_TRUE(first && second) << "prints without a tray share the printer";
}

// What cannot be set is refused before anything changes.
TEST(Spooler, ATrayThatCannotBeSetIsRefusedAndNothingChanges) {
    auto trays = trays_queue();
    ASSERT_TRUE(trays) << "run with the private cupsd and its queue with trays";
    test::ScratchFolder scratch;
    const struct {
        const char* name;
        fs::path records;
        std::string printer;
        std::string tray;
        std::string refusal;
    } cases[] = {
        {"not a tray number", scratch.path(), trays->queue, "Lower Tray",
         "tray \"Lower Tray\" 无法设置: 不是打印机列出的纸盒编号"},
        {"no folder for the records", fs::path(), trays->queue, trays->second,
         "tray \"" + trays->second + "\" 无法设置: 没有保存打印机设置的文件夹"},
        {"no such printer", scratch.path(), "no_such_printer", trays->second,
         "tray \"" + trays->second + "\" 无法设置: OpenPrinterW 失败: "},
    };
    const std::string before = user_tray(trays->queue);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spooler::UserPrinterSettings settings(c.records);
        auto turn = settings.take_turn(c.printer, c.tray, milliseconds(1000));
        ASSERT_FALSE(turn);
        EXPECT_EQ(turn.error().kind, PrintError::Kind::print_engine);
        EXPECT_TRUE(turn.error().text.starts_with(c.refusal)) << turn.error().text;
        EXPECT_EQ(user_tray(trays->queue), before);
        EXPECT_EQ(records_in(scratch.path()), 0u);
    }
}

// Run by the test below in a process of its own: takes a tray and ends without letting it go,
// as a client that crashed or was killed during a print. Skipped when not asked for.
TEST(SpoolerChild, TakesATrayAndEnds) {
    auto records = test::env("MERIVANE_CHILD_RECORDS");
    auto queue = test::env("MERIVANE_CHILD_QUEUE");
    auto tray = test::env("MERIVANE_CHILD_TRAY");
    if (!records || !queue || !tray) GTEST_SKIP() << "run by SettingsLeftByAClientThatEndedArePutBack";
    spooler::UserPrinterSettings settings(platform::win32::widen(*records));
    auto turn = settings.take_turn(*queue, *tray, milliseconds(1000));
    std::_Exit(turn ? 7 : 1);
}

// Runs SpoolerChild.TakesATrayAndEnds and gives its exit code.
DWORD run_child_that_takes(const fs::path& records, const std::string& queue,
                           const std::string& tray) {
    SetEnvironmentVariableW(L"MERIVANE_CHILD_RECORDS", records.c_str());
    SetEnvironmentVariableW(L"MERIVANE_CHILD_QUEUE", platform::win32::widen(queue).c_str());
    SetEnvironmentVariableW(L"MERIVANE_CHILD_TRAY", platform::win32::widen(tray).c_str());
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_filter=SpoolerChild.*";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    DWORD code = 1000;
    if (CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process)) {
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    for (const wchar_t* name :
         {L"MERIVANE_CHILD_RECORDS", L"MERIVANE_CHILD_QUEUE", L"MERIVANE_CHILD_TRAY"})
        SetEnvironmentVariableW(name, nullptr);
    return code;
}

// A client that ends while its print holds a tray leaves the user's settings changed and their
// record behind: the next start puts them back, and so does the next print that sets a tray
// there, which starts from the recorded settings rather than the changed ones.
TEST(Spooler, SettingsLeftByAClientThatEndedArePutBack) {
    auto trays = trays_queue();
    ASSERT_TRUE(trays) << "run with the private cupsd and its queue with trays";
    const std::string before = user_tray(trays->queue);
    ASSERT_NE(before, trays->second);
    const struct {
        const char* name;
        void (*afterwards)(spooler::UserPrinterSettings&, const Trays&);
    } cases[] = {
        {"the next start",
         [](spooler::UserPrinterSettings& settings, const Trays&) {
             EXPECT_EQ(settings.put_back_left_settings(), std::vector<std::string>{});
         }},
        {"the next print with a tray",
         [](spooler::UserPrinterSettings& settings, const Trays& trays) {
             auto turn = settings.take_turn(trays.queue, trays.second, milliseconds(1000));
             ASSERT_TRUE(turn) << turn.error().text;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchFolder records;
        ASSERT_EQ(run_child_that_takes(records.path(), trays->queue, trays->second), 7u);
        ASSERT_EQ(user_tray(trays->queue), trays->second) << "the ended client's tray is not set";
        ASSERT_EQ(records_in(records.path()), 1u);
        {
            spooler::UserPrinterSettings settings(records.path());
            c.afterwards(settings, *trays);
        }
        EXPECT_EQ(user_tray(trays->queue), before);
        EXPECT_EQ(records_in(records.path()), 0u);
    }
}

// Through the backend: the engine, which prints with the user's settings as they are when it
// starts, sees the tray the print asked for, and a print without one that comes meanwhile waits
// and sees the user's own tray.
TEST(Spooler, TheEngineStartsWithTheTrayItsPrintAskedFor) {
    auto trays = trays_queue();
    ASSERT_TRUE(trays) << "run with the private cupsd and its queue with trays";
    test::ScratchFolder records;
    std::mutex mutex;
    std::vector<std::string> seen;
    set_printer_backend(make_spooler_backend(
        [&](const std::string&, const PrintOptions& options, OutcomeSender sender) {
            {
                std::lock_guard lock(mutex);
                seen.push_back(options.tray.value_or("-") + " " + user_tray(options.printer));
            }
            // A print that takes a while, as a real one does.
            std::this_thread::sleep_for(milliseconds(options.tray ? 800 : 0));
            sender.send(PrintOutcome{"succeeded", "打印成功"});
        },
        kPrintTimeout, records.path()));
    auto start = [&](std::optional<std::string> tray) {
        auto [sender, receiver] = make_outcome_channel();
        PrintOptions options;
        options.printer = trays->queue;
        options.tray = std::move(tray);
        printer_backend()->start_job("Z:\\nowhere.pdf", options, std::move(sender), nullptr,
                                     OpenFile{});
        return std::move(receiver);
    };
    const std::string before = user_tray(trays->queue);
    ASSERT_NE(before, trays->second);
    auto with_tray = start(trays->second);
    std::this_thread::sleep_for(milliseconds(200));
    auto without_tray = start(std::nullopt);
    EXPECT_EQ(received(with_tray), "succeeded: 打印成功");
    EXPECT_EQ(received(without_tray), "succeeded: 打印成功");
    EXPECT_EQ(seen, (std::vector<std::string>{trays->second + " " + trays->second,
                                              "- " + before}));
    EXPECT_EQ(user_tray(trays->queue), before);
    EXPECT_EQ(records_in(records.path()), 0u);
    set_printer_backend(nullptr);
}

// WebView2 cannot scale a page up to the paper: a print that asks to fill it hands the engine a
// copy of the document whose pages are the paper's size (the asked one, else the printer's
// default), to print at their own scale on that paper. The copy is gone once the print has
// reported, and a document that cannot be filled is refused before the engine is started.
TEST(Spooler, AFillPrintsACopyWithPagesOfThePaper) {
    auto default_queue = test::env("MERIVANE_CUPS_DEFAULT");
    ASSERT_TRUE(default_queue) << "run with the private cupsd";
    constexpr double kPtPerMm = 72.0 / 25.4;
    // An A6 page.
    const std::string a6 = test_pdf::assemble(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 298 420] /Contents 4 0 R >>",
         test_pdf::stream("1 0 0 rg 36 36 100 100 re f")});
    struct Case {
        const char* what;
        std::string document;
        std::optional<std::pair<double, double>> paper;
        std::optional<std::string> orientation;
        std::string report;
        double page_width_mm = 0, page_height_mm = 0;  // of the copy, when the engine ran
    };
    const Case cases[] = {
        {"A5 asked", a6, std::pair{148.0, 210.0}, std::nullopt, "succeeded: 打印成功", 148, 210},
        {"A5 landscape asked", a6, std::pair{148.0, 210.0}, "Landscape", "succeeded: 打印成功", 210,
         148},
        // The queue's own default paper (its PPD's A4).
        {"no paper asked", a6, std::nullopt, std::nullopt, "succeeded: 打印成功", 210, 297},
        {"not a document that reads", "%PDF-1.4\n", std::pair{148.0, 210.0}, std::nullopt,
         "WebView2 错误: fit \"fill\" 无法实现: 文档结构无法读取 (no startxref)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchFolder scratch;
        const fs::path pdf = scratch / L"填满 job.pdf";
        test::write_file(pdf, c.document);
        struct Seen {
            bool ran = false;
            fs::path path;
            PrintOptions options;
            std::optional<pdf::Box> page;
        };
        auto seen = std::make_shared<Seen>();
        set_printer_backend(make_spooler_backend(
            [seen](const std::string& path, const PrintOptions& options, OutcomeSender sender) {
                seen->ran = true;
                seen->path = fs::path(platform::win32::widen(path));
                seen->options = options;
                if (auto doc = pdf::Document::load(test::read_file(seen->path))) {
                    if (auto pages = doc->pages(); pages && pages->size() == 1)
                        seen->page = (*pages)[0].visible;
                }
                sender.send(PrintOutcome{"succeeded", "打印成功"});
            }));
        PrintOptions options;
        options.printer = *default_queue;
        options.fit = Fit::fill;
        options.orientation = c.orientation;
        if (c.paper) {
            options.page_width_mm = c.paper->first;
            options.page_height_mm = c.paper->second;
        }
        auto [sender, receiver] = make_outcome_channel();
        printer_backend()->start_job(platform::win32::narrow(pdf.wstring()), options,
                                     std::move(sender), nullptr, OpenFile{});
        EXPECT_EQ(received(receiver), c.report);
        set_printer_backend(nullptr);
        EXPECT_EQ(test::read_file(pdf), c.document) << "the document itself was changed";
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.path())) ++files;
        EXPECT_EQ(files, 1u) << "the copy is left behind";
        if (c.page_width_mm == 0) {
            EXPECT_FALSE(seen->ran) << "the engine ran on a document that could not be filled";
            continue;
        }
        ASSERT_TRUE(seen->ran);
        EXPECT_NE(seen->path, pdf);
        EXPECT_EQ(seen->path.parent_path(), scratch.path());
        EXPECT_EQ(seen->options.fit, Fit::none);
        EXPECT_EQ(seen->options.orientation, c.orientation);
        ASSERT_TRUE(seen->options.page_width_mm && seen->options.page_height_mm);
        EXPECT_NEAR(std::min(*seen->options.page_width_mm, *seen->options.page_height_mm),
                    std::min(c.page_width_mm, c.page_height_mm), 1);
        ASSERT_TRUE(seen->page) << "the engine's copy does not read";
        EXPECT_NEAR(seen->page->width() / kPtPerMm, c.page_width_mm, 1);
        EXPECT_NEAR(seen->page->height() / kPtPerMm, c.page_height_mm, 1);
    }
}

}  // namespace
}  // namespace merivane
