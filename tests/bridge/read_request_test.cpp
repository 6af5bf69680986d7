// read_request against a reading of the whole document: whichever way a text is read (the
// common flat form without the JSON library, anything else by events), the request is the one
// the document holds, and the reading by events alone gives the same for every text.

#include <gtest/gtest.h>
#include <array>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>

#include "bridge/protocol.hpp"

namespace merivane::testing {
namespace {

using nlohmann::json;
using namespace std::string_literals;

struct Read {
    std::optional<RequestType> type;
    std::optional<std::string> directory;
    std::optional<json> data;
    std::optional<std::string> printer;
    bool operator==(const Read&) const = default;
};

std::string describe(const Read& read) {
    if (!read.type) return "no request";
    return "type " + std::to_string(static_cast<int>(*read.type)) + ", directory " +
           read.directory.value_or("(none)") + ", data " +
           (read.data ? read.data->dump() : "(none)") + ", printer " +
           read.printer.value_or("(none)");
}

Read as_read(const std::optional<Request>& request) {
    if (!request) return {};
    return {request->type, request->directory, request->data, request->printer};
}

// The request as the whole document has it: an object whose "type" is a string naming a
// request; "directory" when it is a string; "data" for "printPdf" and "cancelPrintJob" only;
// "printer" when it is a string, for "getPrinterCapabilities" only.
Read by_document(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, RequestType>, 7> kTypes = {{
        {"printPdf", RequestType::print_pdf},
        {"clearCache", RequestType::clear_cache},
        {"clearDirectory", RequestType::clear_directory},
        {"getDirectorySize", RequestType::get_directory_size},
        {"autoUpdater", RequestType::auto_updater},
        {"getPrinterCapabilities", RequestType::get_printer_capabilities},
        {"cancelPrintJob", RequestType::cancel_print_job},
    }};
    json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded() || !document.is_object()) return {};
    auto type = document.find("type");
    if (type == document.end() || !type->is_string()) return {};
    Read read;
    for (const auto& [name, value] : kTypes)
        if (type->get_ref<const std::string&>() == name) read.type = value;
    if (!read.type) return {};
    if (auto directory = document.find("directory");
        directory != document.end() && directory->is_string())
        read.directory = directory->get<std::string>();
    if (auto data = document.find("data");
        (*read.type == RequestType::print_pdf || *read.type == RequestType::cancel_print_job) &&
        data != document.end())
        read.data = *data;
    if (auto printer = document.find("printer"); *read.type == RequestType::get_printer_capabilities &&
                                                 printer != document.end() && printer->is_string())
        read.printer = printer->get<std::string>();
    return read;
}

// read_request, its reading by events alone and the document agree.
void expect_same(const std::string& text) {
    Read request = as_read(read_request(text));
    Read events = as_read(read_request_by_events(text));
    Read document = by_document(text);
    EXPECT_EQ(request, document) << "text: " << text << "\n  read_request: " << describe(request)
                                 << "\n  document:     " << describe(document);
    EXPECT_EQ(events, document) << "text: " << text << "\n  by events: " << describe(events)
                                << "\n  document:  " << describe(document);
}

const std::vector<std::string> kTexts = {
    // The flat form and its neighbours.
    R"({"type":"getDirectorySize","directory":"jobs"})",
    R"({"directory":"jobs","type":"getDirectorySize"})",
    " \t\r\n{ \"type\" :\t\"getDirectorySize\" ,\n\"directory\" : \"jobs\" } \n",
    R"({"type":"getDirectorySize"})",
    R"({"type":"getDirectorySize","directory":""})",
    R"({"type":"getDirectorySize","directory":"a/b"})",
    R"({"type":"getDirectorySize","directory":"~!@#$%^&*()_+`-={}|[]:;'<>?,./"})",
    R"({"type":"clearDirectory","directory":"jobs","other":"x"})",
    R"({"type":"printPdf","data":"a string"})",
    R"({"type":"clearCache","data":"a string"})",
    R"({"":"","type":"autoUpdater"})",
    R"({})",
    R"({"type":"nope"})",
    R"({"type":"GetDirectorySize"})",
    R"({"Type":"clearCache"})",
    // Members given twice: the last one counts.
    R"({"type":"nope","type":"clearCache"})",
    R"({"type":"clearCache","type":"nope"})",
    R"({"type":"getDirectorySize","directory":"a","directory":"b"})",
    R"({"type":"getDirectorySize","directory":"a","directory":5})",
    R"({"type":"clearCache","type":7})",
    // The printer of "getPrinterCapabilities", and only of it.
    R"({"type":"getPrinterCapabilities"})",
    R"({"type":"getPrinterCapabilities","printer":"merivane_pdf"})",
    R"({"printer":"","type":"getPrinterCapabilities"})",
    R"({"type":"getPrinterCapabilities","printer":"a","printer":7})",
    R"({"type":"getPrinterCapabilities","printer":{"name":"a"}})",
    R"({"type":"getPrinterCapabilities","printer":"财务"})",
    R"({"type":"getPrinterCapabilities","data":{"printer":"a"}})",
    R"({"type":"clearCache","printer":"a"})",
    R"({"type":"getprintercapabilities","printer":"a"})",
    // Escapes, other bytes and other values: read by events.
    R"({"type":"getDirectorySize","directory":"\u6253\u5370"})",
    R"({"type":"getDirectorySize","directory":"a\"b"})",
    R"({"type":"getDirectorySize","directory":"a\\b"})",
    R"({"type":"getDirectory\u0053ize","directory":"jobs"})",
    R"({"typ\u0065":"clearCache"})",
    "{\"type\":\"getDirectorySize\",\"directory\":\"\xe6\x89\x93\xe5\x8d\xb0\"}",
    "{\"type\":\"getDirectorySize\",\"directory\":\"a\x7f\"}",
    "{\"type\":\"getDirectorySize\",\"directory\":\"a\x01\"}",
    "{\"type\":\"getDirectorySize\",\"directory\":\"\xff\"}",
    "\xef\xbb\xbf{\"type\":\"clearCache\"}",
    R"({"type":"printPdf","data":{"pdfUrl":"http://x/a","printerDirectory":"d"}})",
    R"({"type":"getDirectorySize","directory":["jobs"]})",
    R"({"type":"getDirectorySize","directory":null})",
    R"({"x":{"type":"clearCache"},"type":"getDirectorySize"})",
    // Not a request, or not JSON.
    R"({"type":"clearCache",})",
    R"({"type":"clearCache" "directory":"a"})",
    R"({"type":"clearCache"} x)",
    R"({"type":"clearCache"}})",
    R"({"type":"clearCache")",
    R"({"type":"clearCache)",
    R"({"type":clearCache})",
    R"({'type':'clearCache'})",
    R"({"type";"clearCache"})",
    R"({,"type":"clearCache"})",
    R"([{"type":"clearCache"}])",
    R"("clearCache")",
    "{\"type\":\"clearCache\"}\0"s,
    "{\"type\":\"clear\0Cache\"}"s,
    "{\"type\":\"clearCache\"}\v",
    "",
    "{",
    "}",
    "\"",
};

TEST(ReadRequest, ReadsWhatTheDocumentHolds) {
    for (const auto& text : kTexts) expect_same(text);
}

// Texts near the flat form, changed at random one to four bytes at a time, mostly into bytes
// that matter to JSON: each read both ways.
TEST(ReadRequest, ReadsWhatTheDocumentHoldsAfterRandomChanges) {
    const std::vector<std::string> seeds = {
        R"({"type":"getDirectorySize","directory":"jobs"})",
        R"({ "directory" : "a/b" , "type" : "clearDirectory" })",
        R"({"type":"printPdf","data":"x","type":"printPdf"})",
        R"({"type":"getPrinterCapabilities","printer":"lab"})",
    };
    const std::string bytes = std::string("{}[]\":,\\ \t\nu0aT5-.e") + '\0' + "\x7f\xc3\xa9";
    std::mt19937 random(20261216);
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    for (int i = 0; i < 20000; ++i) {
        std::string text = seeds[pick(seeds.size())];
        for (std::size_t changes = 1 + pick(4); changes > 0 && !text.empty(); --changes) {
            std::size_t at = pick(text.size());
            char byte = bytes[pick(bytes.size())];
            switch (pick(3)) {
                case 0:
                    text[at] = byte;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<long>(at), byte);
                    break;
                default:
                    text.erase(at, 1);
                    break;
            }
        }
        expect_same(text);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace merivane::testing
