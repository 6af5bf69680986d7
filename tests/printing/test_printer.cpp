/*
 * Checks how spooler destinations become printer records, and what the printer backend lists for a
 * real CUPS scheduler. The PrinterRecords tests hand literal values to the record builder and to
 * both JSON writers and need no scheduler. The ListPrinters tests go through the backend instead,
 * against the shared private scheduler, one emptied of its queues, or a socket path with nothing
 * behind it. CUPS_SERVER picks the scheduler, so it has to be set before the listing's thread
 * starts and stay set until that thread has joined.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>

#include <thread>

#include "printing/printer.hpp"
#include "printing/printer_backend.hpp"
#include "support.hpp"

namespace merivane {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of PrinterRecord and outside the unnamed one below. A failed comparison then shows a record as
// {a, a, default}, or with "-" in the last place.
void PrintTo(const PrinterRecord& r, std::ostream* os) {
    *os << "{" << r.name << ", " << r.display_name << ", " << (r.is_default ? "default" : "-")
        << "}";
}

namespace {

using testing::PrivateCupsd;

struct RecordCase {
    const char* what;
    // The spooler's order, each entry a name and its default flag.
    std::vector<SpoolerDestination> dests;
    // nullopt leaves the flags alone to decide; a name marks its match in addition to them.
    std::optional<std::string> default_name;
    // Compared element by element, so the order counts as much as the content.
    std::vector<PrinterRecord> expected;
};

TEST(PrinterRecords, RulesTable) {
    // In the row of blank names the three-space entry carries the default flag. It is dropped with
    // its flag, and "ok" is not made the default in its place.
    const std::vector<RecordCase> cases = {
        {"empty list", {}, std::nullopt, {}},
        {"order kept, default by flag",
         {{"b", false}, {"a", true}, {"c", false}},
         std::nullopt,
         {{"b", "b", false}, {"a", "a", true}, {"c", "c", false}}},
        {"blank names skipped (ASCII, tab, NBSP, ideographic space, empty)",
         {{"", false},
          {"   ", true},
          {"\t\n", false},
          {"\u00A0", false},
          {"\u3000\u2003", false},
          {"ok", false}},
         std::nullopt,
         {{"ok", "ok", false}}},
        {"surrounding blanks kept in the name",
         {{" \u3000lab ", false}},
         std::nullopt,
         {{" \u3000lab ", " \u3000lab ", false}}},
        {"zero width space is not white space",
         {{"\u200B", false}},
         std::nullopt,
         {{"\u200B", "\u200B", false}}},
        {"default by name without the flag",
         {{"office", false}, {"net", false}},
         "net",
         {{"office", "office", false}, {"net", "net", true}}},
        {"names differing in case are not the default",
         {{"Office", false}, {"office", false}, {"OFFICE", false}},
         "office",
         {{"Office", "Office", false}, {"office", "office", true}, {"OFFICE", "OFFICE", false}}},
        {"default name compared untrimmed",
         {{"net ", false}, {"net", false}},
         "net",
         {{"net ", "net ", false}, {"net", "net", true}}},
        {"flag and name both count",
         {{"a", true}, {"b", false}},
         "b",
         {{"a", "a", true}, {"b", "b", true}}},
        {"default name absent from the list", {{"a", false}}, "gone", {{"a", "a", false}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_printer_records(c.dests, c.default_name), c.expected) << c.what;
    }
}

TEST(PrinterRecords, JsonShapes) {
    std::vector<PrinterRecord> records = {{"打印机 1", "打印机 1", true}};
    // Comparing the dumped text makes the key order part of the check: the page form starts with
    // name, the bridge form below has the same members in alphabetical order.
    EXPECT_EQ(
        printers_to_page_json(records).dump(),
        R"([{"name":"打印机 1","displayName":"打印机 1","description":"","status":"idle","isDefault":true,"options":{}}])");
    EXPECT_EQ(
        printers_to_bridge_json(records).dump(),
        R"([{"description":"","displayName":"打印机 1","isDefault":true,"name":"打印机 1","options":{},"status":"idle"}])");
}

// Points CUPS_SERVER at another scheduler for one scope.
class ScopedCupsServer {
  public:
    explicit ScopedCupsServer(const std::string& socket) {
        // The old value is copied before setenv runs, because setenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv("CUPS_SERVER")) m_old = old;
        setenv("CUPS_SERVER", socket.c_str(), 1);
    }
    // A variable that was unset is unset again, not left empty. The environment belongs to the
    // whole process, so no other thread may be reading it while this object is made or destroyed.
    ~ScopedCupsServer() {
        if (m_old)
            setenv("CUPS_SERVER", m_old->c_str(), 1);
        else
            unsetenv("CUPS_SERVER");
    }

  private:
    std::optional<std::string> m_old;
};

// libcups keeps the scheduler address per thread, so each enumeration runs on a new thread.
Result<std::vector<PrinterRecord>> list_on_fresh_thread() {
    // Starts as a failure, so a result that was never assigned cannot pass for an empty list.
    Result<std::vector<PrinterRecord>> result = fail("not run");
    // The join keeps the reference to result valid for the thread's whole life and makes its write
    // visible before the return.
    std::thread([&] { result = printer_backend()->list_printers(); }).join();
    return result;
}

// The records and default as lpstat reports them for the scheduler in CUPS_SERVER.
std::vector<PrinterRecord> records_from_lpstat(const PrivateCupsd& cupsd) {
    auto printers = cupsd.cups_command("lpstat -p");
    auto dflt = cupsd.cups_command("lpstat -d");
    std::string default_name;
    // "system default destination: lab" gives "lab". Without ": " in the output the name stays
    // empty and no record is marked.
    if (auto pos = dflt.output.find(": "); pos != std::string::npos) {
        default_name = dflt.output.substr(pos + 2);
        while (!default_name.empty() && default_name.back() == '\n') default_name.pop_back();
    }
    std::vector<PrinterRecord> out;
    std::istringstream lines(printers.output);
    for (std::string line; std::getline(lines, line);) {
        // rfind from position 0 can only match at the start of the line, so this is a prefix test;
        // lines that continue a printer's entry are skipped.
        if (line.rfind("printer ", 0) != 0) continue;
        // The prefix is 8 characters long. In "printer lab is idle" the next space is at 11, so 3
        // characters are taken and the name is "lab".
        std::string name = line.substr(8, line.find(' ', 8) - 8);
        out.push_back({name, name, name == default_name});
    }
    return out;
}

TEST(ListPrinters, MatchesLpstatOfPrivateScheduler) {
    auto& cupsd = PrivateCupsd::instance();
    auto records = list_on_fresh_thread();
    ASSERT_TRUE(records) << records.error().text;
    auto expected = records_from_lpstat(cupsd);
    // Without this check, output that the parser could not read would only show up as a puzzling
    // difference between the lists.
    ASSERT_EQ(expected.size(), cupsd.queues().size());
    EXPECT_EQ(*records, expected);
    std::size_t defaults = 0;
    for (const auto& r : *records) defaults += r.is_default ? 1 : 0;
    // The comparison above would also hold if both sides had found no default at all.
    EXPECT_EQ(defaults, 1u);
}

TEST(ListPrinters, UserDefaultInstanceMarksItsPrinter) {
    // A user default naming an instance ("printer/instance") makes the printer the default,
    // and the scheduler's own default no longer is.
    auto& cupsd = PrivateCupsd::instance();
    auto queues = cupsd.queues();
    ASSERT_GE(queues.size(), 2u);
    // libcups reads the user's defaults from this file. HOME must be set, since a path cannot be
    // built from a null pointer.
    auto lpoptions = testing::fs::path(std::getenv("HOME")) / ".cups" / "lpoptions";
    testing::fs::create_directories(lpoptions.parent_path());
    {
        // The inner scope closes the stream, so the line is on disk before the listing reads it.
        std::ofstream out(lpoptions);
        out << "Default " << queues[1] << "/draft\n";
    }
    auto records = list_on_fresh_thread();
    // Removed before the assertions, because a failing ASSERT returns at once and the file would
    // then change the default for later tests.
    testing::fs::remove(lpoptions);
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_EQ(records->size(), queues.size());
    for (const auto& r : *records) EXPECT_EQ(r.is_default, r.name == queues[1]) << r.name;
}

TEST(ListPrinters, SchedulerWithoutPrintersGivesEmptyList) {
    // A scheduler of its own, since its queues are deleted below and other tests count on the
    // shared one's.
    auto dir = testing::make_scratch_dir("cupsd-empty");
    auto script = testing::shell_quote((testing::support_dir() / "cupsd.sh").string());
    auto started = testing::run_command(script + " start " + testing::shell_quote(dir.string()) +
                                        " " + std::to_string(getpid()));
    ASSERT_EQ(started.status, 0);
    auto at = started.output.find("CUPS_SERVER=");
    ASSERT_NE(at, std::string::npos);
    // "CUPS_SERVER=" is 12 characters long, so the value starts at at + 12 and its length is the
    // distance from there to the end of the line.
    std::string socket = started.output.substr(at + 12, started.output.find('\n', at) - at - 12);
    // The variable is set for this command only; the test's own environment changes later, in the
    // scope below.
    testing::run_command("CUPS_SERVER=" + testing::shell_quote(socket) +
                         " sh -c 'lpadmin -x merivane_pdf; lpadmin -x merivane_pdf2'");
    Result<std::vector<PrinterRecord>> records = fail("not run");
    {
        ScopedCupsServer server(socket);
        records = list_on_fresh_thread();
    }
    // Stopped before the assertions, so that a failing one does not leave the scheduler running.
    testing::run_command(script + " stop " + testing::shell_quote(dir.string()));
    ASSERT_TRUE(records) << records.error().text;
    EXPECT_TRUE(records->empty());
}

TEST(ListPrinters, MissingSchedulerIsAnError) {
    // The directory is made for this test and nothing creates the socket in it, so connecting has
    // to fail.
    auto missing = testing::make_scratch_dir("nocupsd") / "cups.sock";
    ScopedCupsServer server(missing.string());
    auto records = list_on_fresh_thread();
    ASSERT_FALSE(records);
    EXPECT_TRUE(records.error().text.starts_with("cupsGetDests2 失败: ")) << records.error().text;
    // The prefix alone is not enough: some reason must follow it, whose wording is left open.
    EXPECT_GT(records.error().text.size(), std::string("cupsGetDests2 失败: ").size());
}

}  // namespace
}  // namespace merivane
