// The context-menu filter of the GTK shell on a real WebKitContextMenu: the labels WebKitGTK
// gives its own items, items made from GActions and submenus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "shell/customizer.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace merivane {
namespace {

// Reads the label through the item's GtkAction, which GTK 3 marks as deprecated, hence the guards.
// A missing action or label becomes an empty string, because a std::string must not be built from
// a null pointer. Access-key underscores are kept.
std::string raw_label(WebKitContextMenuItem* item) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(item);
    const char* label = action ? gtk_action_get_label(action) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    return label ? label : "";
}

// Walks the menu's own list, which must not be freed here. Each call reads it afresh, so it shows
// removals made in between.
std::vector<std::string> raw_labels(WebKitContextMenu* menu) {
    std::vector<std::string> labels;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
        labels.push_back(raw_label(static_cast<WebKitContextMenuItem*>(l->data)));
    return labels;
}

TEST(GtkContextMenu, SaveAndPrintItemsLeaveTheTopLevelOnly) {
    // Both entries would go at the top level, one by its download action and one by its label, so
    // finding them still there later proves that submenus are skipped.
    WebKitContextMenu* submenu = webkit_context_menu_new();
    webkit_context_menu_append(submenu, webkit_context_menu_item_new_from_stock_action(
                                            WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK));
    webkit_context_menu_append(submenu, webkit_context_menu_item_new_from_stock_action_with_label(
                                            WEBKIT_CONTEXT_MENU_ACTION_COPY, "Save Page"));

    // An item made from a GAction has no stock action to derive a role from, so only its label can
    // remove it.
    GSimpleAction* print_action = g_simple_action_new("print-page", nullptr);
    WebKitContextMenu* menu = webkit_context_menu_new();
    // New items start with a floating reference that the menu takes over on append, so they are
    // not released one by one.
    auto append = [&](WebKitContextMenuItem* item) { webkit_context_menu_append(menu, item); };
    append(webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK));
    append(webkit_context_menu_item_new_from_stock_action(
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK));
    // A copy action with a print label: the role says nothing, and the label rule has to catch it.
    append(webkit_context_menu_item_new_from_stock_action_with_label(
        WEBKIT_CONTEXT_MENU_ACTION_COPY, "_Print Page"));
    append(webkit_context_menu_item_new_from_stock_action(
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK));
    // The save entries of a Chinese webview: no word of the label rule in them.
    append(webkit_context_menu_item_new_from_stock_action_with_label(
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, "下载视频(_D)"));
    append(webkit_context_menu_item_new_from_stock_action_with_label(
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, "下载音频(_D)"));
    append(webkit_context_menu_item_new_separator());
    // A doubled underscore stands for a literal one, so this label reads "Save_as" and still
    // contains "Save".
    append(webkit_context_menu_item_new_from_stock_action_with_label(
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, "Save__as"));
    append(webkit_context_menu_item_new_from_stock_action_with_label(
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "print"));
    append(webkit_context_menu_item_new_from_gaction(G_ACTION(print_action), "打印(_P)", nullptr));
    append(webkit_context_menu_item_new_with_submenu("_More", submenu));
    append(
        webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT));

    // The labels as WebKitGTK writes them, access keys marked with '_'.
    ASSERT_EQ(raw_labels(menu), (std::vector<std::string>{
                                    "_Back", "Sa_ve Image As", "_Print Page",
                                    "_Download Linked File", "下载视频(_D)", "下载音频(_D)", "",
                                    "Save__as", "print", "打印(_P)", "_More", "Inspect _Element"}));

    std::vector<std::string> seen;
    std::vector<MenuItemRole> roles;
    // The callback notes what the shell passes in and then answers with the real rule, so a single
    // call checks both the translation of items and the removal.
    filter_context_menu(menu, [&](const std::vector<MenuEntry>& items) {
        for (const auto& item : items) {
            seen.push_back(item.label);
            roles.push_back(item.role);
        }
        return context_menu_removals(items);
    });
    // Single underscores are gone. Without that step "Sa_ve Image As" would not contain the word
    // "Save".
    EXPECT_EQ(seen,
              (std::vector<std::string>{"Back", "Save Image As", "Print Page",
                                        "Download Linked File", "下载视频(D)", "下载音频(D)", "",
                                        "Save_as", "print", "打印(P)", "More", "Inspect Element"}));
    using R = MenuItemRole;
    // The download actions at 1, 3, 4 and 5 carry the save role; 2, 7 and 9 are removed by label.
    // That leaves 0, 6, 8, 10 and 11, the five items expected next, with the separator as an empty
    // label.
    EXPECT_EQ(roles, (std::vector<R>{R::other, R::save, R::other, R::save, R::save, R::save,
                                     R::other, R::other, R::other, R::other, R::other, R::other}));
    EXPECT_EQ(raw_labels(menu),
              (std::vector<std::string>{"_Back", "", "print", "_More", "Inspect _Element"}));
    // The submenu is not examined.
    EXPECT_EQ(raw_labels(submenu),
              (std::vector<std::string>{"_Download Linked File", "Save Page"}));

    // Indices out of range or named twice do no harm.
    filter_context_menu(menu, [](const std::vector<MenuEntry>&) {
        // Naming 0 twice must remove "_Back" once and not the separator that moves into its place;
        // 99 lies past the end and is ignored.
        return std::vector<std::size_t>{0, 0, 99};
    });
    EXPECT_EQ(raw_labels(menu),
              (std::vector<std::string>{"", "print", "_More", "Inspect _Element"}));
    g_object_unref(menu);
    g_object_unref(print_action);
}

}  // namespace
}  // namespace merivane
