/*
 * Checks the parts of the shell that run without a real window: the built-in page, the permission
 * check, the window registry and the way from a posted message to its reply. The dispatcher tests
 * hand over a JSON message with the sender's window label and page address, and collect the
 * envelopes that come back. Names beginning with "updater:" must pass the grant before their
 * handler sees them, while other commands reach the page handler from any window or address in the
 * table. Each call must be answered with exactly one envelope, whether its handler replies,
 * declines, throws or replies later from another thread.
 */
#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/page_api.hpp"
#include "shell/page_dispatch.hpp"
#include "shell/window_registry.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace merivane {
namespace {

TEST(Assets, EveryPathOfTheOwnOriginGetsThePlaceholderPage) {
    // No path is reported as missing: the empty one, one that points upwards, a script's name and
    // a percent-encoded one all get the same page.
    for (const char* path : {"/", "/index.html", "/index", "", "/login/", "/a/b/c.js", "/..",
                             "/index.html/", "/%E4%B8%AD"}) {
        auto asset = lookup_asset(path);
        // Ends the test on a missing asset, since the lines below read through it.
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->mime_type, "text/html") << path;
        EXPECT_NE(asset->body.find("<html lang=\"zh-CN\">"), std::string::npos) << path;
        EXPECT_NE(asset->body.find("正在加载系统，请稍候…"), std::string::npos) << path;
        EXPECT_NE(asset->body.find("#f5f6fa"), std::string::npos) << path;
        // The page leaves by replacing itself, so going back does not return to the placeholder.
        EXPECT_NE(asset->body.find("location.replace("), std::string::npos) << path;
    }
}

TEST(Assets, DamagedBrotliStreamsGiveNothing) {
    EXPECT_FALSE(brotli_decompress("definitely not brotli"));
    // The length is given, so exactly these three bytes are taken. Like the text above, they must
    // give an empty result and not an exception.
    EXPECT_FALSE(brotli_decompress(std::string("\x1b\xff\xff", 3)));
}

TEST(Grant, OnlyOwnContentInMainMayUseTheUpdateFunctions) {
    // updater:check is not named here; the rows that pass show that "updater:default" covers it.
    PermissionGrant grant{{"main"}, true, {"updater:default"}};
    struct Case {
        const char* window;
        const char* uri;
        bool allowed;
    } cases[] = {
        {"main", "merivane://localhost/", true},
        {"main", "merivane://localhost", true},
        {"main", "merivane://localhost/index.html?x#y", true},
        {"main", "http://127.0.0.1:18080/login/", false},
        {"main", "merivane://localhost.evil.example/", false},
        {"main", "merivane://localhostx/", false},
        {"main", "https://merivane://localhost/", false},
        {"__tav_link_1_2", "merivane://localhost/", false},
        {"Main", "merivane://localhost/", false},
    };
    for (const auto& c : cases) {
        PageCall call{c.window, c.uri, "updater:check", nullptr};
        EXPECT_EQ(grant_allows(grant, call), c.allowed) << c.window << " " << c.uri;
    }
}

}  // namespace
}  // namespace merivane

namespace merivane {
namespace {

// What the page receives for each posted message, and what reached the handlers.
struct DispatchRecord {
    std::vector<std::string> envelopes;
    // Calls are noted before the handler decides on them, so a command it does not know counts as
    // well.
    std::vector<PageCall> app_calls;
    std::vector<PageCall> updater_calls;
};

// The handlers keep a reference to the record, so it has to outlive the dispatcher returned here.
PageCommandDispatcher recording_dispatcher(DispatchRecord& record) {
    PermissionGrant grant{{"main"}, true, {"updater:default"}};
    PageCommandHandlers handlers{
        .page_command =
            [&record](const PageCall& call, const PageReply& reply) {
                record.app_calls.push_back(call);
                if (call.command == "echo") {
                    // Replies take JSON text, not a plain string. Sending the arguments back shows
                    // how the dispatcher parsed them.
                    reply.resolve(call.args.dump());
                    return true;
                }
                // Thrown before any reply was given; the dispatcher has to catch it and answer
                // with the exception's text.
                if (call.command == "throws") throw std::runtime_error("printer list broke");
                // False says that the command is unknown here and nothing was replied, which
                // leaves the "not found" answer to the dispatcher.
                return false;
            },
        .plugin_command =
            [&record](const PageCall& call, const PageReply& reply) {
                record.updater_calls.push_back(call);
                // The only update function this handler knows. updater:nope passes the grant and
                // is turned down here.
                if (call.command != "updater:check") return false;
                reply.resolve("null");
                return true;
            },
    };
    return PageCommandDispatcher(grant, handlers);
}

// The windows' life as the backends drive it: made, named twice, looked up, destroyed; the
// last one gone ends the loop.
TEST(WindowRegistry, KeepsOneWindowPerLabelAndSaysWhenTheLastHasGone) {
    // The numbers stand in for window handles and tell the records apart. A unique_ptr cannot be
    // copied, so the registry has to get by with moving its records.
    WindowRegistry<std::unique_ptr<int>> windows;
    struct Step {
        const char* what;
        const char* label;
        std::optional<std::string> error;  // add: the failure expected, if any
        bool removed = false;              // remove: a record came out
        bool last = false;                 // remove: nothing left after it
    };
    enum Op { add, remove };
    // Each step builds on the ones before it, so their order matters: "main" can be added again
    // only because it was removed in between.
    const std::vector<std::pair<Op, Step>> steps{
        {add, {"main window", "main", {}}},
        {add, {"a pop-up", "__tav_popup_1_2", {}}},
        {add, {"the main window again", "main", "a window labelled main already exists"}},
        {remove, {"a window that never was", "settings", {}, false, false}},
        {remove, {"the main window", "main", {}, true, false}},
        {remove, {"the main window twice", "main", {}, false, false}},
        {add, {"a new main window after the first has gone", "main", {}}},
        {remove, {"the pop-up", "__tav_popup_1_2", {}, true, false}},
        {remove, {"the last window", "main", {}, true, true}},
    };
    // Counts refused attempts too: the first main window is 1, the pop-up 2, the refused one 3 and
    // the later main window 4.
    int made = 0;
    for (const auto& [op, step] : steps) {
        SCOPED_TRACE(step.what);
        if (op == add) {
            auto kept = windows.add(step.label, std::make_unique<int>(++made));
            ASSERT_EQ(kept.has_value(), !step.error);
            if (step.error) {
                EXPECT_EQ(kept.error().text, *step.error);
                // check_free gives the same error without adding anything, so a caller can ask
                // before it makes the window.
                EXPECT_EQ(windows.check_free(step.label).error().text, *step.error);
                // find returns a pointer to the stored unique_ptr, hence two stars. At this step
                // it must still lead to 1, while made is already 3.
                EXPECT_NE(**windows.find(step.label), made) << "the first window keeps its label";
            } else {
                EXPECT_EQ(windows.find(step.label), *kept);
                // Three stars: through the result, the pointer to the record and the unique_ptr to
                // the number.
                EXPECT_EQ(***kept, made);
            }
            EXPECT_TRUE(windows.contains(step.label));
        } else {
            auto gone = windows.remove(step.label);
            EXPECT_EQ(gone.record.has_value(), step.removed);
            // Only a removal that empties the registry says last. Removing main while the pop-up
            // is open does not, nor does a label that is not there.
            EXPECT_EQ(gone.last, step.last);
            EXPECT_FALSE(windows.contains(step.label));
            EXPECT_EQ(windows.find(step.label), nullptr);
            // The label is free again after the removal, and it was free all along if nobody held
            // it.
            EXPECT_TRUE(windows.check_free(step.label).has_value());
        }
    }
}

TEST(WindowRegistry, CollectsEveryWindowInLabelOrder) {
    WindowRegistry<std::string> windows;
    for (const char* label : {"main", "__tav_print_silent_1_2", "__tav_popup_1_3"})
        ASSERT_TRUE(windows.add(label, std::string("handle of ") + label).has_value());
    // The order is that of the labels' bytes, not of the additions: '_' comes before 'm', and
    // "popup" before "print".
    EXPECT_EQ(windows.collect([](const std::string& handle) { return handle; }),
              (std::vector<std::string>{"handle of __tav_popup_1_3",
                                        "handle of __tav_print_silent_1_2", "handle of main"}));
}

TEST(PageDispatch, RoutesChecksAndWrapsEveryCall) {
    struct Case {
        const char* name;
        std::string message;
        const char* window;
        const char* uri;
        // The exact text, key order included, since the page receives it as it stands.
        std::string envelope;
        // Which handler was reached, and how often. A refused update function leaves both counts
        // at 0, so the refusal comes before the handler. updater:install is not known to the
        // handler either, yet it is answered with "not allowed" and not with "not found". A
        // message that cannot be read becomes a call with an empty command, which explains the 1
        // and the two spaces in "command  not found".
        std::size_t app_calls;
        std::size_t updater_calls;
    } cases[] = {
        {"own command with args", R"({"command":"echo","args":{"a":[1,"二"]}})", "main",
         "http://127.0.0.1:18080/", R"({"ok":true,"value":{"a":[1,"二"]}})", 1, 0},
        {"own command without args", R"({"command":"echo"})", "other", "http://x/",
         R"({"ok":true,"value":null})", 1, 0},
        {"unknown command", R"({"command":"nope","args":null})", "main", "http://x/",
         R"({"ok":false,"error":"command nope not found"})", 1, 0},
        {"update function on own content in main", R"({"command":"updater:check"})", "main",
         "merivane://localhost/", R"({"ok":true,"value":null})", 0, 1},
        {"update function on the CRM page", R"({"command":"updater:check"})", "main",
         "http://127.0.0.1:18080/login/",
         R"({"ok":false,"error":"updater:check not allowed on this page"})", 0, 0},
        {"update function in another window", R"({"command":"updater:install"})", "popup",
         "merivane://localhost/",
         R"({"ok":false,"error":"updater:install not allowed on this page"})", 0, 0},
        {"unknown update function", R"({"command":"updater:nope"})", "main",
         "merivane://localhost/", R"({"ok":false,"error":"command updater:nope not found"})", 0,
         1},
        {"not JSON", "{command", "main", "http://x/",
         R"({"ok":false,"error":"command  not found"})", 1, 0},
        {"command not a string", R"({"command":5})", "main", "http://x/",
         R"({"ok":false,"error":"command  not found"})", 1, 0},
        {"a handler that throws", R"({"command":"throws"})", "main", "http://x/",
         R"({"ok":false,"error":"printer list broke"})", 1, 0},
    };
    for (const auto& c : cases) {
        // New for each row, so the counts start at zero.
        DispatchRecord record;
        auto dispatcher = recording_dispatcher(record);
        dispatcher.dispatch(c.message, c.window, c.uri,
                            [&record](std::string e) { record.envelopes.push_back(std::move(e)); });
        // A second envelope would mean that a call was settled twice; with none, reading the first
        // one below would be invalid.
        ASSERT_EQ(record.envelopes.size(), 1u) << c.name;
        EXPECT_EQ(record.envelopes[0], c.envelope) << c.name;
        EXPECT_EQ(record.app_calls.size(), c.app_calls) << c.name;
        EXPECT_EQ(record.updater_calls.size(), c.updater_calls) << c.name;
        // The handler gets the sender's label and address unchanged. For rows that never reach the
        // page handler this loop does nothing.
        for (const auto& call : record.app_calls) {
            EXPECT_EQ(call.window_label, c.window) << c.name;
            EXPECT_EQ(call.page_uri, c.uri) << c.name;
        }
    }
}

TEST(PageDispatch, ALaterReplyFromAnotherThreadSettlesOnce) {
    // The callback runs on whichever thread settles the call, so the list needs a lock while the
    // threads are alive.
    std::mutex mutex;
    std::vector<std::string> envelopes;
    std::vector<std::thread> threads;
    PageCommandHandlers handlers{
        .page_command =
            [&threads](const PageCall&, const PageReply& reply) {
                // Several threads race to settle the same call, as a buggy handler might.
                for (int i = 0; i < 4; ++i)
                    threads.emplace_back([reply, i] {
                        // The thread holds its own copy of reply, since the handler's reference
                        // may be gone by the time it runs. The copies must share one settled
                        // state, or each would send an envelope. Threads 1 and 3 reject, 0 and 2
                        // resolve.
                        if (i % 2) reply.reject(json_string("late " + std::to_string(i)));
                        else reply.resolve(std::to_string(i));
                    });
                // True claims the command although perhaps nothing has been replied yet; false
                // would bring the "not found" answer.
                return true;
            },
        .plugin_command = {},
    };
    // The empty permission list does no harm, since get_printers is not an update function and
    // needs no grant.
    PageCommandDispatcher dispatcher(PermissionGrant{{"main"}, true, {}}, handlers);
    dispatcher.dispatch(R"({"command":"get_printers"})", "main", "http://x/",
                        [&](std::string e) {
                            std::lock_guard lock(mutex);
                            envelopes.push_back(std::move(e));
                        });
    // After the joins no thread can add an envelope, so the list is read below without the lock.
    for (auto& t : threads) t.join();
    ASSERT_EQ(envelopes.size(), 1u);
    // Any of the four may win, so both kinds of envelope are right, such as one with the value 0
    // or one with the error "late 1".
    EXPECT_TRUE(envelopes[0].starts_with(R"({"ok":true,"value":)") ||
                envelopes[0].starts_with(R"({"ok":false,"error":"late )"))
        << envelopes[0];
}

}  // namespace
}  // namespace merivane
