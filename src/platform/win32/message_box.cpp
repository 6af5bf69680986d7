/*
 * Asks a question in a system message box without an owner window and blocks until it is answered;
 * a failed call counts as no.
 */
#include "platform/message_box.hpp"

#include "platform/win32/text.hpp"

namespace merivane::platform {

DialogAnswer ask_yes_no_message_box(const std::string& title, const std::string& text) {
    int answer = MessageBoxW(nullptr, win32::widen(text).c_str(), win32::widen(title).c_str(),
                             MB_YESNO | MB_ICONINFORMATION);
    return answer == IDYES ? DialogAnswer::yes : DialogAnswer::no;
}

}  // namespace merivane::platform
