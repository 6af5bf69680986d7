// The client's handling of WebView2 events and print settings, against stand-ins of the thin
// layer that record calls and fail on request. Runs under wine.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/customizer.hpp"
#include "shell/webview2/own_origin.hpp"
#include "shell/webview2/print_settings.hpp"
#include "shell/webview2/webview2_events.hpp"
#include "shell/webview2/win_text.hpp"
#include "shell/webview2/window_geometry.hpp"

namespace merivane::webview2 {
namespace {

// The filter the Windows shell connects to every context menu.
const ContextMenuFilter kMenuFilter = [](const std::vector<MenuEntry>& items) {
    // The filter gets the entries read-only and only names the ones to take out; the removing is
    // done by filter_context_menu through ContextMenuItems.
    return context_menu_removals(items);
};

// A menu kept as two parallel vectors, so one index means the same item in labels and in names.
// The tests read labels afterwards to see what the filter left. Two fields make a call fail on
// request: failing_label picks an item by position, failing_removal by its label.
class FakeMenu : public ContextMenuItems {
  public:
    explicit FakeMenu(std::vector<std::string> labels, std::vector<std::string> names = {})
        : labels(std::move(labels)), names(std::move(names)) {
        // A test that gives labels alone gets a blank name for each, so name() and remove() find
        // an entry at every index. The this-> is needed: the parameters have the members' names
        // and have been moved from by now.
        this->names.resize(this->labels.size());
    }
    HRESULT count(std::size_t& count) override {
        count = labels.size();
        return S_OK;
    }
    HRESULT label(std::size_t index, std::string& label) override {
        // SIZE_MAX, the default, is no item's index, so label() fails only when a test sets the
        // field. On failure the caller's string is left as it was.
        if (index == failing_label) return E_FAIL;
        label = labels.at(index);
        return S_OK;
    }
    HRESULT name(std::size_t index, std::string& name) override {
        name = names.at(index);
        return S_OK;
    }
    HRESULT remove(std::size_t index) override {
        // Matched by label and not by index, because an item's position changes once an earlier
        // one has been removed.
        if (labels.at(index) == failing_removal) return E_ACCESSDENIED;
        // Both vectors lose the same index to stay parallel. Later items move down by one: with
        // "Print", "Back", "Save as", removing 0 puts "Save as" at 1. A caller that removes
        // several has to allow for that, for instance by going from the last to the first.
        labels.erase(labels.begin() + static_cast<std::ptrdiff_t>(index));
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(index));
        return S_OK;
    }

    std::vector<std::string> labels;
    std::vector<std::string> names;
    std::size_t failing_label = SIZE_MAX;
    std::string failing_removal;
};

// These menus carry labels without names, so the words in the labels have to decide. The match is
// case-sensitive: "Print" goes, "print" stays. An item that stays keeps its "&" marks and its
// place in the order.
TEST(ContextMenu, KeepsWhatThePortableFilterKeeps) {
    const struct {
        std::vector<std::string> menu;
        std::vector<std::string> kept;
    } cases[] = {
        {{"Back", "Save as", "Save link as", "Print", "Inspect"}, {"Back", "Inspect"}},
        // WebView2's labels mark access keys with "&"; the words are matched as read.
        {{"&Back", "Save &as", "Pr&int", "&Inspect"}, {"&Back", "&Inspect"}},
        {{"另存为(&A)...", "打印(&P)...", "复制(&C)", "保存图片"}, {"复制(&C)"}},
        {{"print", "Copy"}, {"print", "Copy"}},
        {{"Fish && Chips"}, {"Fish && Chips"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        FakeMenu menu(c.menu);
        EXPECT_EQ(filter_context_menu(menu, kMenuFilter), S_OK);
        EXPECT_EQ(menu.labels, c.kept) << testing::PrintToString(c.menu);
    }
}

// WebView2's own item names decide before the labels, so a language without the listed words
// (Traditional Chinese "另存新檔", "列印") loses its save and print items too.
TEST(ContextMenu, ItemsGoByTheirNameInEveryLanguage) {
    // The second list belongs to the first by position. Items 1 to 4 are named saveAs, print,
    // saveImageAs and saveLinkAs and must go; items 0, 5 and 6 (back, copy, inspectElement) stay.
    FakeMenu menu({"上一頁(&B)", "另存新檔(&A)...", "列印(&P)...", "另存圖片(&V)...",
                   "另存連結(&K)...", "複製(&C)", "檢查(&N)"},
                  {"back", "saveAs", "print", "saveImageAs", "saveLinkAs", "copy", "inspectElement"});
    EXPECT_EQ(filter_context_menu(menu, kMenuFilter), S_OK);
    EXPECT_EQ(menu.labels, (std::vector<std::string>{"上一頁(&B)", "複製(&C)", "檢查(&N)"}));
}

TEST(AcceleratorKey, TheReloadKeyReachesTheShell) {
    KeyEvent f5 = accelerator_key_event(AcceleratorKind::key_down, VK_F5, {});
    EXPECT_EQ(browser_key_action(f5), KeyAction::reload);
    // The virtual-key code of a letter key is its upper-case ASCII code, so 'R' can stand for the
    // key itself, whatever Shift does.
    KeyEvent ctrl_r = accelerator_key_event(AcceleratorKind::key_down, 'R', {.ctrl = true});
    EXPECT_EQ(browser_key_action(ctrl_r), KeyAction::reload);
    // The print check sees the same kind of event and must let it pass, or the reload key would be
    // taken for a print key.
    EXPECT_EQ(print_key_action(f5), KeyAction::pass);
}

TEST(ContextMenu, AFailingCallStopsTheFilterWithItsResult) {
    FakeMenu unreadable({"Back", "Print", "Save as"});
    // Index 2 is the last item. "Print" at index 1 is one the filter would remove, so a filter
    // that removed while still reading would have dropped it before this failure; the three labels
    // counted below rule that out.
    unreadable.failing_label = 2;
    EXPECT_EQ(filter_context_menu(unreadable, kMenuFilter), E_FAIL);
    EXPECT_EQ(unreadable.labels.size(), 3u)
        << "nothing is removed from a menu that was not read whole";

    FakeMenu stuck({"Print", "Back", "Save as"});
    // Two items are due for removal and one of them is refused. Only the result is checked, not
    // the labels left over, because whether "Print" has already gone depends on the order of the
    // removals.
    stuck.failing_removal = "Save as";
    EXPECT_EQ(filter_context_menu(stuck, kMenuFilter), E_ACCESSDENIED);
}

TEST(AccessKeys, AreTakenOutOfLabels) {
    // A single "&" is dropped, even at the end of the label, and a doubled one is read as one real
    // "&": "A && B" becomes "A & B". Brackets around an access key stay, so "打印(&P)" becomes
    // "打印(P)".
    const std::pair<std::string, std::string> cases[] = {
        {"Save &as", "Save as"}, {"&&", "&"}, {"A && B", "A & B"},
        {"end&", "end"},         {"", ""},    {"打印(&P)", "打印(P)"}};
    for (const auto& [label, read] : cases) EXPECT_EQ(without_access_keys(label), read) << label;
}

TEST(AcceleratorKey, OnlyCtrlPKeyDownIsConsumed) {
    constexpr std::uint32_t P = 0x50;
    // Only the plain key_down kind with Ctrl counts; Shift added to it changes nothing. The
    // release of the same keys passes, and so does Ctrl with another letter.
    const struct {
        AcceleratorKind kind;
        std::uint32_t virtual_key;
        Modifiers modifiers;
        KeyAction decision;
    } cases[] = {
        {AcceleratorKind::key_down, P, {.ctrl = true}, KeyAction::consume},
        {AcceleratorKind::key_down, P, {.ctrl = true, .shift = true}, KeyAction::consume},
        {AcceleratorKind::system_key_down, P, {}, KeyAction::pass},  // Alt+P
        {AcceleratorKind::key_up, P, {.ctrl = true}, KeyAction::pass},
        {AcceleratorKind::system_key_up, P, {}, KeyAction::pass},
        {AcceleratorKind::key_down, 'O', {.ctrl = true}, KeyAction::pass},
        // VK_F5 is 0x74, the code of a lower-case 't': virtual keys are not characters.
        {AcceleratorKind::key_down, 0x74, {.ctrl = true}, KeyAction::pass},
        {AcceleratorKind::key_down, 0x70, {.ctrl = true}, KeyAction::pass},  // VK_F1, 'p'
    };
    for (const auto& c : cases) {
        // The raw code goes through accelerator_key_event first, so the translation is tested
        // along with the decision. If it took codes for characters, Ctrl with 0x70 would look like
        // Ctrl with 'p' and F1 would be consumed.
        const KeyEvent event = accelerator_key_event(c.kind, c.virtual_key, c.modifiers);
        EXPECT_EQ(print_key_action(event), c.decision)
            << "kind " << static_cast<int>(c.kind) << " key 0x" << std::hex << c.virtual_key;
    }
}

class FakeRequest : public NewWindowRequest {
  public:
    HRESULT uri(std::string& out) override {
        // A failure leaves the caller's string unwritten, so the handler has no address to pass
        // on.
        if (FAILED(uri_result)) return uri_result;
        out = address;
        return S_OK;
    }
    HRESULT set_handled(bool value) override {
        handled = value;
        return S_OK;
    }

    std::string address;
    HRESULT uri_result = S_OK;
    // Three states: empty while set_handled() has not been called, otherwise the value it was
    // given. A plain bool could not tell "never called" from "called with false".
    std::optional<bool> handled;
};

TEST(NewWindow, EveryReadableRequestIsHandledAndPassedOn) {
    // The blank address and the one that is no URL are there to show that the handler does not
    // judge addresses; it passes them on as they are.
    for (const std::string address : {"https://crm.example.com/report?id=7", "", "not a url"}) {
        FakeRequest request;
        request.address = address;
        std::vector<std::string> opened;
        EXPECT_EQ(
            handle_new_window(request, [&](const std::string& uri) { opened.push_back(uri); }),
            S_OK);
        // An empty optional does not equal true, so this fails both when set_handled() was never
        // called and when it was called with false.
        EXPECT_EQ(request.handled, true) << address;
        // Comparing the whole list checks the number of calls too: exactly one for each request,
        // with the text unchanged.
        EXPECT_EQ(opened, std::vector<std::string>{address});
    }
}

TEST(NewWindow, AnUnreadableRequestIsLeftToWebView2) {
    FakeRequest request;
    request.uri_result = E_OUTOFMEMORY;
    bool called = false;
    EXPECT_EQ(handle_new_window(request, [&](const std::string&) { called = true; }),
              E_OUTOFMEMORY);
    // Not set at all, not even to false: without a readable address the handler must stop before
    // it touches the request.
    EXPECT_FALSE(request.handled.has_value());
    EXPECT_FALSE(called);
}

// Every setter ends in record(), which appends "Property=value" to calls, so calls holds both what
// was written and in which order. The property named in failing is refused and not recorded, which
// makes the size of calls the number of writes accepted before the failure.
class RecordingSettings : public PrintSettingsTarget {
  public:
    HRESULT set_printer_name(const std::wstring& name) override {
        return record("PrinterName", narrow(name));
    }
    HRESULT set_media_size(std::int32_t v) override {
        return record("MediaSize", std::to_string(v));
    }
    HRESULT set_page_width(double v) override { return record("PageWidth", inches(v)); }
    HRESULT set_page_height(double v) override { return record("PageHeight", inches(v)); }
    HRESULT set_orientation(std::int32_t v) override {
        return record("Orientation", std::to_string(v));
    }
    HRESULT set_copies(std::int32_t v) override { return record("Copies", std::to_string(v)); }
    HRESULT set_color_mode(std::int32_t v) override {
        return record("ColorMode", std::to_string(v));
    }
    HRESULT set_should_print_backgrounds(bool v) override {
        return record("ShouldPrintBackgrounds", v ? "1" : "0");
    }
    HRESULT set_scale_factor(double v) override { return record("ScaleFactor", inches(v)); }
    HRESULT set_page_ranges(const std::wstring& v) override {
        return record("PageRanges", narrow(v));
    }
    HRESULT set_collation(std::int32_t v) override {
        return record("Collation", std::to_string(v));
    }
    HRESULT set_duplex(std::int32_t v) override { return record("Duplex", std::to_string(v)); }

    std::vector<std::string> calls;
    std::string failing;

  private:
    // Four decimals turn a double into text that can be compared exactly: 210 mm / 25.4 is
    // 8.26771..., recorded as "8.2677". The scale factor uses the same format, so 1 is recorded as
    // "1.0000".
    static std::string inches(double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.4f", v);
        return text;
    }
    HRESULT record(const std::string& property, const std::string& value) {
        if (property == failing) return E_INVALIDARG;
        calls.push_back(property + "=" + value);
        return S_OK;
    }
};

// Starts from default options, so a row states only what differs from them. The parameter is a
// plain function pointer: the lambdas given here cannot capture anything.
PrintOptions options_with(void (*change)(PrintOptions&)) {
    PrintOptions options;
    change(options);
    return options;
}

TEST(PrintSettings, WritesOnlyWhatTheOptionsGiveInOrder) {
    // Backgrounds are written even for default options; the other properties appear only when an
    // option asks for them. The printer name is trimmed and left out when blank. The orientation
    // is compared without regard to case but not trimmed, so " landscape" counts as portrait and
    // gives 0.
    const struct {
        const char* name;
        PrintOptions options;
        std::vector<std::string> calls;
    } cases[] = {
        {"defaults", PrintOptions{}, {"ShouldPrintBackgrounds=1"}},
        {"trimmed printer",
         options_with([](PrintOptions& o) { o.printer = " \tHP LaserJet 4 "; }),
         {"PrinterName=HP LaserJet 4", "ShouldPrintBackgrounds=1"}},
        {"blank printer",
         options_with([](PrintOptions& o) { o.printer = "   "; }),
         {"ShouldPrintBackgrounds=1"}},
        {"Chinese printer",
         options_with([](PrintOptions& o) { o.printer = "财务部打印机"; }),
         {"PrinterName=财务部打印机", "ShouldPrintBackgrounds=1"}},
        {"A4",
         options_with([](PrintOptions& o) { o.page_width_mm = 210, o.page_height_mm = 297; }),
         {"MediaSize=1", "PageWidth=8.2677", "PageHeight=11.6929", "ShouldPrintBackgrounds=1"}},
        {"Landscape",
         options_with([](PrintOptions& o) { o.orientation = "Landscape"; }),
         {"Orientation=1", "ShouldPrintBackgrounds=1"}},
        {"LANDSCAPE",
         options_with([](PrintOptions& o) { o.orientation = "LANDSCAPE"; }),
         {"Orientation=1", "ShouldPrintBackgrounds=1"}},
        {"blank before landscape",
         options_with([](PrintOptions& o) { o.orientation = " landscape"; }),
         {"Orientation=0", "ShouldPrintBackgrounds=1"}},
        {"portrait",
         options_with([](PrintOptions& o) { o.orientation = "portrait"; }),
         {"Orientation=0", "ShouldPrintBackgrounds=1"}},
        {"grayscale",
         options_with([](PrintOptions& o) { o.grayscale = true; }),
         {"ColorMode=2", "ShouldPrintBackgrounds=1"}},
        {"colour",
         options_with([](PrintOptions& o) { o.grayscale = false; }),
         {"ColorMode=1", "ShouldPrintBackgrounds=1"}},
        {"everything",
         options_with([](PrintOptions& o) {
             // Filled by position, so this depends on the order of the fields in PrintOptions:
             // width and height in millimetres, printer, orientation, copies, then the rest. 100
             // mm / 25.4 gives 3.9370 and 150 mm gives 5.9055. The order of the writes is another
             // one, with the printer first.
             o = PrintOptions{100, 150, "Label", "landscape", 2, true, true, ""};
         }),
         {"PrinterName=Label", "MediaSize=1", "PageWidth=3.9370", "PageHeight=5.9055",
          "Orientation=1", "Copies=2", "ColorMode=2", "ShouldPrintBackgrounds=1"}},
        {"page ranges, collated, long edge, own scale",
         options_with([](PrintOptions& o) {
             // A range whose two ends are equal is written as a single page, so these two become
             // "1-3,5".
             o.page_ranges = {{1, 3}, {5, 5}};
             o.collate = true;
             o.duplex = Duplex::long_edge;
             // Fit::none needs an explicit scale of 1. Leaving the factor out would mean
             // shrinking, as the next row shows.
             o.fit = Fit::none;
         }),
         {"ShouldPrintBackgrounds=1", "ScaleFactor=1.0000", "PageRanges=1-3,5", "Collation=1",
          "Duplex=2"}},
        {"uncollated, short edge, shrink is WebView2's own",
         options_with([](PrintOptions& o) {
             // False is not the same as unset: it writes Collation=2, while an option left alone
             // writes no Collation at all.
             o.collate = false;
             o.duplex = Duplex::short_edge;
             o.fit = Fit::shrink;
         }),
         {"ShouldPrintBackgrounds=1", "Collation=2", "Duplex=3"}},
        {"one-sided",
         options_with([](PrintOptions& o) { o.duplex = Duplex::none; }),
         {"ShouldPrintBackgrounds=1", "Duplex=1"}},
    };
    for (const auto& c : cases) {
        // A new recorder for each row, because calls only ever grows.
        RecordingSettings settings;
        EXPECT_EQ(apply_print_settings(c.options, settings), std::nullopt) << c.name;
        EXPECT_EQ(settings.calls, c.calls) << c.name;
    }
}

// Filling the paper cannot be said in the settings: refused before anything is written. The
// tray is not theirs to say (the spooler backend sets it in the user's printer settings): a
// print that names one writes what a print without one writes.
TEST(PrintSettings, FillingThePaperIsRefusedAndTheTrayLeftToTheSpooler) {
    RecordingSettings refused;
    EXPECT_EQ(apply_print_settings(options_with([](PrintOptions& o) { o.fit = Fit::fill; }),
                                   refused),
              "fit \"fill\" 无法通过 WebView2 打印设置实现，可用: none, shrink");
    // Even default options write ShouldPrintBackgrounds, so an empty list shows that the refusal
    // came before the first write.
    EXPECT_TRUE(refused.calls.empty());

    RecordingSettings with_tray;
    RecordingSettings without_tray;
    EXPECT_EQ(apply_print_settings(options_with([](PrintOptions& o) { o.tray = "257"; }),
                                   with_tray),
              std::nullopt);
    EXPECT_EQ(apply_print_settings(options_with([](PrintOptions&) {}), without_tray), std::nullopt);
    // Without this the comparison below would also hold if neither print had written anything.
    EXPECT_FALSE(with_tray.calls.empty());
    EXPECT_EQ(with_tray.calls, without_tray.calls);
}

TEST(PrintSettings, TheFirstRejectedValueEndsWithItsCallNamed) {
    // Every property in the table must be reached, so each option behind it is given. The fifth
    // value is the number of copies: 0 is still handed to SetCopies, as its row and the counts
    // after it require.
    const PrintOptions options{210, 297, "HP", "landscape", 0, true, true, ""};
    // calls_before is the property's place in the order of writing. Orientation, for example,
    // comes after PrinterName, MediaSize, PageWidth and PageHeight, hence 4. A property added in
    // between shifts every count below it.
    const struct {
        const char* failing;
        const char* prefix;
        std::size_t calls_before;
    } cases[] = {
        {"PrinterName", "SetPrinterName 失败: ", 0},
        {"MediaSize", "SetMediaSize 失败: ", 1},
        {"PageWidth", "SetPageWidth 失败: ", 2},
        {"PageHeight", "SetPageHeight 失败: ", 3},
        {"Orientation", "SetOrientation 失败: ", 4},
        {"Copies", "SetCopies 失败: ", 5},
        {"ColorMode", "SetColorMode 失败: ", 6},
        {"ShouldPrintBackgrounds", "SetShouldPrintBackgrounds 失败: ", 7},
    };
    for (const auto& c : cases) {
        RecordingSettings settings;
        settings.failing = c.failing;
        const auto error = apply_print_settings(options, settings);
        ASSERT_TRUE(error.has_value()) << c.failing;
        EXPECT_EQ(*error, c.prefix + com_error_text(E_INVALIDARG));
        EXPECT_EQ(settings.calls.size(), c.calls_before)
            << c.failing << ": nothing is written after a failure";
    }
}

TEST(PrintCompletion, ReportsByResultAndStatus) {
    // Status 0 is the only success. 1 and 2 have messages of their own, and a status outside
    // these, negative ones included, is reported with its number so that it can be looked up.
    const struct {
        HRESULT result;
        std::int32_t status;
        std::optional<std::string> outcome;  // the outcome's message, or nothing for an error
        std::string error;
    } cases[] = {
        {S_OK, 0, "打印成功", ""},
        {S_OK, 1, std::nullopt, "指定打印机不可用、离线或处于错误状态"},
        {S_OK, 2, std::nullopt, "打印失败（OTHER_ERROR）"},
        {S_OK, 7, std::nullopt, "打印返回未知状态码: 7"},
        {S_OK, -3, std::nullopt, "打印返回未知状态码: -3"},
        // A failing result wins over any status.
        {E_ABORT, 0, std::nullopt, "Print 回调返回错误 (0x80004004): " + system_message(E_ABORT)},
    };
    for (const auto& c : cases) {
        const PrintReport report = print_completion_report(c.result, c.status);
        if (c.outcome) {
            // Has to stop the test here: std::get on the other alternative would throw.
            ASSERT_TRUE(std::holds_alternative<PrintOutcome>(report)) << c.status;
            EXPECT_EQ(std::get<PrintOutcome>(report).status, "succeeded");
            EXPECT_EQ(std::get<PrintOutcome>(report).message, *c.outcome);
        } else {
            ASSERT_TRUE(std::holds_alternative<PrintError>(report)) << c.status;
            EXPECT_EQ(std::get<PrintError>(report).text, c.error);
        }
    }
}

TEST(ComErrorText, IsTheSystemMessageAndTheCode) {
    const std::string known = com_error_text(E_INVALIDARG);
    EXPECT_TRUE(known.ends_with(" (0x80070057)")) << known;
    // Being longer than the bare suffix is all that can be asked of the message, since its wording
    // depends on the system's language.
    EXPECT_GT(known.size(), std::string(" (0x80070057)").size())
        << "the system has a message for this code";
    // Windows ends its system messages with a line break, which has to be cut off before the code
    // is appended on the same line.
    EXPECT_FALSE(known.contains('\n'));
    // A code the system has no message for is shown by itself.
    EXPECT_EQ(com_error_text(static_cast<HRESULT>(0xA0DE0001)), "0xA0DE0001");
}

TEST(WindowPlacement, IsCentredAtTheMonitorsScale) {
    // The frame a style adds, measured by the system at each scale.
    auto frame_of = [](UINT dpi) {
        // Starting from an empty rectangle, the call moves left and top below zero and right and
        // bottom above it, so the differences are the whole frame: both sides added together, and
        // the title bar with them.
        RECT frame{0, 0, 0, 0};
        AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
        return SIZE{frame.right - frame.left, frame.bottom - frame.top};
    };
    // The client area asked for is 1800 x 1000 at 96 dpi and grows with dpi / 96: 144 gives 2700 x
    // 1500, 192 gives 3600 x 2000. The third work area does not start at 0,0, which catches a
    // placement that forgets its origin.
    const struct {
        UINT dpi;
        RECT work_area;
        SIZE client;  // physical pixels the client area must get
        bool fits;
    } cases[] = {
        {96, {0, 0, 3840, 2080}, {1800, 1000}, true},
        {144, {0, 0, 3840, 2080}, {2700, 1500}, true},
        {192, {100, 50, 5220, 2890}, {3600, 2000}, true},
        // Larger than the work area: kept inside it at the top left.
        {96, {0, 0, 1600, 900}, {1800, 1000}, false},
    };
    for (const auto& c : cases) {
        const RECT placed =
            centred_window_rect(SIZE{1800, 1000}, c.dpi, c.work_area, WS_OVERLAPPEDWINDOW, 0);
        const SIZE frame = frame_of(c.dpi);
        // The size is checked in the last case too: a window larger than the work area keeps its
        // full size, and only its position is held at the top left corner.
        EXPECT_EQ(placed.right - placed.left, c.client.cx + frame.cx) << c.dpi;
        EXPECT_EQ(placed.bottom - placed.top, c.client.cy + frame.cy) << c.dpi;
        if (c.fits) {
            // The margins on both sides must be equal, measured from the edges of the work area.
            // One pixel of difference is allowed because halving an odd remainder loses one.
            EXPECT_LE(
                std::abs((placed.left - c.work_area.left) - (c.work_area.right - placed.right)), 1);
            EXPECT_LE(
                std::abs((placed.top - c.work_area.top) - (c.work_area.bottom - placed.bottom)), 1);
        } else {
            EXPECT_EQ(placed.left, c.work_area.left);
            EXPECT_EQ(placed.top, c.work_area.top);
        }
    }
}

TEST(OwnOrigin, ServesTheEmbeddedPagesAndNothingElse) {
    // The table below points at these two strings, so they have to live as long as it does.
    const std::string index = lookup_asset("/index.html").value().body;
    const std::string unreachable = lookup_asset("/unreachable.html").value().body;
    // If the two pages were equal, the rows could not show which one was served.
    ASSERT_NE(index, unreachable);
    // The Windows build stores the pages as they are: readable HTML, not a compressed stream.
    EXPECT_NE(index.find("<html"), std::string::npos);
    // Scheme and host must match exactly: a longer host that begins with localhost, or a port
    // added to it, gets 404. Query and fragment play no part in finding the page, and a missing
    // path counts as "/".
    const struct {
        const char* uri;
        int status;
        const std::string* body;
    } cases[] = {
        {"merivane://localhost/", 200, &index},
        {"merivane://localhost", 200, &index},
        {"merivane://localhost/index.html#top", 200, &index},
        {"merivane://localhost/unreachable.html?address=https%3A%2F%2Fcrm", 200, &unreachable},
        {"merivane://localhost/no/such/page", 200, &index},  // the placeholder page
        {"merivane://localhost.example/", 404, nullptr},
        {"merivane://localhost:8080/", 404, nullptr},
        {"https://crm.example/", 404, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const OwnOriginResponse response = own_origin_response(c.uri);
        EXPECT_EQ(response.status, c.status);
        // A null body marks the rows that must be refused; those get an empty body and no page.
        if (c.body != nullptr) {
            EXPECT_EQ(response.body, *c.body);
            EXPECT_EQ(response.reason, "OK");
            EXPECT_TRUE(response.headers.starts_with("Content-Type: text/html\r\n"));
        } else {
            EXPECT_EQ(response.body, "");
            EXPECT_EQ(response.reason, "Not Found");
        }
    }
}

}  // namespace
}  // namespace merivane::webview2

namespace merivane::webview2 {
namespace {

// Which failed navigations mean an unreachable server, by WebView2's web error status.
TEST(NavigationFailure, OnlyAnUnreachableServerIsRetried) {
    // The network group is not one unbroken range: 8 lies inside it but means that a server did
    // answer, though badly. 14 is kept apart as cancelled, since a newer navigation ends the older
    // one that way. Codes without a name, 19 and -1 here, are shown by number and count as other.
    const struct {
        std::int32_t status;
        LoadFailure failure;
        const char* name;
    } cases[] = {
        {0, LoadFailure::other, "UNKNOWN"},
        {2, LoadFailure::other, "CERTIFICATE_EXPIRED"},
        {5, LoadFailure::other, "CERTIFICATE_IS_INVALID"},
        {6, LoadFailure::network, "SERVER_UNREACHABLE"},
        {7, LoadFailure::network, "TIMEOUT"},
        {8, LoadFailure::other, "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        {9, LoadFailure::network, "CONNECTION_ABORTED"},
        {10, LoadFailure::network, "CONNECTION_RESET"},
        {11, LoadFailure::network, "DISCONNECTED"},
        {12, LoadFailure::network, "CANNOT_CONNECT"},
        {13, LoadFailure::network, "HOST_NAME_NOT_RESOLVED"},
        {14, LoadFailure::cancelled, "OPERATION_CANCELED"},
        {15, LoadFailure::other, "REDIRECT_FAILED"},
        {17, LoadFailure::other, "VALID_AUTHENTICATION_CREDENTIALS_REQUIRED"},
        {18, LoadFailure::other, "VALID_PROXY_AUTHENTICATION_REQUIRED"},
        {19, LoadFailure::other, "WEB_ERROR_STATUS 19"},
        {-1, LoadFailure::other, "WEB_ERROR_STATUS -1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_failure_of(c.status), c.failure) << c.status;
        EXPECT_EQ(web_error_name(c.status), c.name) << c.status;
    }
}

TEST(ProcessFailure, TheRendererIsReloadedTheBrowserMadeAgain) {
    // When the browser process has gone, the webview that lived on it can no longer be used, so a
    // reload is not enough and it has to be made again. After a renderer failure the webview
    // itself is still there and a reload will do. The two renderer cases keep separate steps, so
    // the caller can tell a crash from a hang.
    const struct {
        std::int32_t kind;
        ProcessFailureStep step;
    } cases[] = {
        {0, ProcessFailureStep::remake},               // browser process exited
        {1, ProcessFailureStep::reload_crashed},       // render process exited
        {2, ProcessFailureStep::reload_unresponsive},  // render process unresponsive
        {3, ProcessFailureStep::none},                 // a frame's renderer
        {4, ProcessFailureStep::none},                 // utility
        {6, ProcessFailureStep::none},                 // GPU
        {9, ProcessFailureStep::none},                 // unknown
    };
    for (const auto& c : cases) EXPECT_EQ(process_failure_step(c.kind), c.step) << c.kind;
}

}  // namespace
}  // namespace merivane::webview2
