#pragma once

#include "core/app.hpp"
#include "shell/page_api.hpp"

namespace merivane {

// The update functions of the page API: "updater:check", "updater:download",
// "updater:install" and "updater:download_and_install". Only pages of the application's own
// origin in the windows of the main-window grant may use them; other pages are refused.
//
// check and download resolve null when there is no newer version, else
// {"version","current_version","notes","pub_date"}; download keeps the verified package in
// memory for a later install; install resolves null once the downloaded package is installed;
// download_and_install does all three. Failures reject with the facility's error text.
// The work runs on the runtime; the handler itself returns at once (it runs on the UI thread).
PageCommandHandler make_updater_page_commands(AppHandle app);

}  // namespace merivane
