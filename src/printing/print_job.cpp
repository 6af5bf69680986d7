#include "printing/print_job.hpp"

namespace merivane {

asio::awaitable<nlohmann::json> handle_print_pdf(AppHandle app,
                                                 std::optional<nlohmann::json> data) {
    if (!data) co_return nlohmann::json{{"type", "printError"}, {"data", "缺少 printPdf 数据"}};
    co_return nlohmann::json{{"type", "printError"}, {"data", "缺少 pdfUrl"}};
}

}  // namespace merivane
