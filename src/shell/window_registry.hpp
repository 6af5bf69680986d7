#pragma once

// The windows of a shell by label, the same for every backend: windows are made and destroyed
// on the UI thread, so only the UI thread writes here; any thread may ask whether a window
// exists. A backend's record says what its window is natively (a GTK window and its webview, a
// Win32 window and its WebView2 controller).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace merivane {

// The label of the application's main window, which the configuration's first window carries:
// its page may never close it, and print downloads carry its webview's cookies.
inline constexpr std::string_view kMainWindowLabel = "main";

// What a caller hears when it names a window that does not exist (or no longer does).
inline std::string no_window_text(const std::string& label) {
    return "no window labelled " + label;
}

template <class Record>
class WindowRegistry {
  public:
    // Fails when a window with this label exists already. Runs on the UI thread.
    Result<void> check_free(const std::string& label) const {
        std::lock_guard lock(m_mutex);
        if (m_windows.contains(label)) return taken(label);
        return {};
    }

    // Keeps the record of a new window; fails when the label is taken. The record returned
    // stays where it is until the window is removed. Runs on the UI thread.
    Result<Record*> add(const std::string& label, Record record) {
        std::lock_guard lock(m_mutex);
        auto [where, added] = m_windows.try_emplace(label, std::move(record));
        if (!added) return taken(label);
        return &where->second;
    }

    // True while a window with this label exists. Callable from any thread.
    bool contains(const std::string& label) const {
        std::lock_guard lock(m_mutex);
        return m_windows.contains(label);
    }

    // The record of the window with this label, or null. Runs on the UI thread, where the
    // record stays valid until the window is removed.
    Record* find(const std::string& label) {
        std::lock_guard lock(m_mutex);
        auto found = m_windows.find(label);
        return found != m_windows.end() ? &found->second : nullptr;
    }

    struct Removed {
        std::optional<Record> record;  // empty when no such window was kept
        bool last = false;             // no window is left
    };

    // Takes a destroyed window's record out; the caller lets go of it outside the lock. Runs
    // on the UI thread.
    Removed remove(const std::string& label) {
        Removed removed;
        std::lock_guard lock(m_mutex);
        if (auto found = m_windows.find(label); found != m_windows.end()) {
            removed.record.emplace(std::move(found->second));
            m_windows.erase(found);
        }
        removed.last = m_windows.empty();
        return removed;
    }

    // `pick` of every window in label order, e.g. the native handles to close them all.
    template <class Pick>
    auto collect(Pick pick) const {
        std::vector<std::decay_t<std::invoke_result_t<Pick, const Record&>>> picked;
        std::lock_guard lock(m_mutex);
        picked.reserve(m_windows.size());
        for (const auto& [label, record] : m_windows) picked.push_back(pick(record));
        return picked;
    }

  private:
    static std::unexpected<Error> taken(const std::string& label) {
        return fail("a window labelled " + label + " already exists");
    }

    mutable std::mutex m_mutex;
    std::map<std::string, Record> m_windows;
};

}  // namespace merivane
