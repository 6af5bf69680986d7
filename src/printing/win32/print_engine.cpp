// The print engine of the Windows build. Printing a PDF silently needs the WebView2 print
// window, which this build does not have yet: every job is answered at once with an error that
// says so, after the download has run like on every other platform.
#include "printing/print_service.hpp"

namespace merivane {

void start_print_engine_job(std::string path, PrintOptions options, OutcomeSender sender,
                            std::shared_ptr<void> file_hold, OpenFile document) {
    document.reset();
    file_hold.reset();
    sender.send(PrintError{PrintError::Kind::print_engine,
                           "此版本尚不支持在 Windows 上打印 (WebView2 打印窗口尚未接入)"});
}

}  // namespace merivane
