/*
 * Takes one PDF through the print step: it checks the path, has the installed backend start the
 * job, and waits on the blocking pool for a report that becomes a success text or a PrintError.
 * The engine's side and the waiting side share one mutex-guarded state, held through OutcomeSender
 * and OutcomeReceiver. The first report sent while the receiver listens ends the wait, and so does
 * the loss of the last sender or the time limit.
 */
#include "printing/print_service.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/paths.hpp"
#include "printing/printer_backend.hpp"

namespace merivane {

bool asks_landscape(const PrintOptions& options) {
    constexpr std::string_view kLandscape = "landscape";
    // The length test keeps the indexing below in range and settles near misses: "LandScape" has 9
    // characters and matches once folded, while "landscape " with a trailing blank has 10 and
    // counts as portrait.
    if (!options.orientation || options.orientation->size() != kLandscape.size()) return false;
    for (std::size_t i = 0; i < kLandscape.size(); ++i) {
        char c = (*options.orientation)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kLandscape[i]) return false;
    }
    return true;
}

std::string PrintError::display() const {
    switch (kind) {
        case Kind::print_engine:
            // The prefix comes from the backend installed when the text is built, so `text` is
            // stored without it.
            return std::string(printer_backend()->engine_error_prefix()) + text;
        case Kind::invalid_argument:
            return "参数错误: " + text;
        case Kind::timeout:
            return "打印超时: " + text;
    }
    return text;
}

OutcomeSender::OutcomeSender(std::shared_ptr<detail::OutcomeState> state)
    : m_state(std::move(state)) {
    std::lock_guard lock(m_state->mutex);
    // Counts the live senders that hold the state; wait_for takes zero to mean that no report can
    // come any more. The state must not be null here.
    ++m_state->senders;
}

OutcomeSender::OutcomeSender(const OutcomeSender& other) : OutcomeSender(other.m_state) {}

// Takes over the source's place in the count, which therefore stays the same. The source is left
// with a null state, which its destructor, send and awaited check for.
OutcomeSender::OutcomeSender(OutcomeSender&& other) noexcept : m_state(std::move(other.m_state)) {}

OutcomeSender::~OutcomeSender() {
    if (!m_state) return;
    {
        std::lock_guard lock(m_state->mutex);
        --m_state->senders;
    }
    // Wakes the receiver so that it can see a count of zero; without this it would sleep on until
    // its limit.
    m_state->changed.notify_all();
}

bool OutcomeSender::send(PrintReport report) const {
    if (!m_state) return false;
    {
        std::lock_guard lock(m_state->mutex);
        // Tested under the same lock as the store below, so of two senders racing to report
        // exactly one gets true.
        if (m_state->receiver_gone || m_state->report) return false;
        m_state->report = std::move(report);
    }
    m_state->changed.notify_all();
    return true;
}

bool OutcomeSender::awaited() const {
    if (!m_state) return false;
    std::lock_guard lock(m_state->mutex);
    // The answer may be outdated once the lock is released, so the result of send still decides.
    return !m_state->receiver_gone && !m_state->report;
}

OutcomeReceiver::OutcomeReceiver(std::shared_ptr<detail::OutcomeState> state)
    : m_state(std::move(state)) {}

OutcomeReceiver::~OutcomeReceiver() {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    m_state->receiver_gone = true;
}

OutcomeReceiver::WaitResult OutcomeReceiver::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_state->mutex);
    // The condition is tested before sleeping, so a report sent before the wait began is not
    // missed, and a spurious wake-up does not end the wait.
    bool done = m_state->changed.wait_for(
        lock, limit, [&] { return m_state->report.has_value() || m_state->senders == 0; });
    // Looked at first, so a report still counts when its sender has gone since. The optional stays
    // engaged after the move, which makes later sends fail; wait on a receiver only once.
    if (m_state->report) return std::move(*m_state->report);
    // Stop listening now, so that a late report fails instead of being kept.
    m_state->receiver_gone = true;
    if (!done) return TimedOut{};
    return Disconnected{};
}

std::pair<OutcomeSender, OutcomeReceiver> make_outcome_channel() {
    auto state = std::make_shared<detail::OutcomeState>();
    // The temporary sender raises the count to 1, and moving it into the pair leaves it at 1.
    return {OutcomeSender(state), OutcomeReceiver(state)};
}

std::string_view job_state_word(JobState state) {
    switch (state) {
        case JobState::queued:
            return "queued";
        case JobState::held:
            return "held";
        case JobState::printing:
            return "printing";
        case JobState::completed:
            return "completed";
        case JobState::failed:
            return "failed";
        case JobState::canceled:
            return "canceled";
    }
    return "queued";
}

bool is_final(JobState state) {
    return state == JobState::completed || state == JobState::failed ||
           state == JobState::canceled;
}

asio::awaitable<std::expected<std::string, PrintError>> print_pdf(AppHandle app, std::string path,
                                                                  PrintOptions options,
                                                                  std::shared_ptr<void> file_hold,
                                                                  OpenFile document) {
    auto printed = co_await print_pdf_job(std::move(app), std::move(path), std::move(options),
                                          std::move(file_hold), std::move(document));
    if (!printed) co_return std::unexpected(std::move(printed.error()));
    co_return std::move(printed->text);
}

asio::awaitable<std::expected<PrintedJob, PrintError>> print_pdf_job(
    AppHandle app, std::string path, PrintOptions options, std::shared_ptr<void> file_hold,
    OpenFile document) {
    using Failure = std::unexpected<PrintError>;
    if (is_blank_text(path)) {
        co_return Failure(PrintError{PrintError::Kind::invalid_argument, "PDF 路径不能为空"});
    }
    // A document still open exists whatever its path names now; otherwise the path must lead
    // to something (links followed, as the print step opens it).
    std::error_code missing;
    if (!document) (void)std::filesystem::status(platform::path_from_utf8(path), missing);
    if (missing) {
        co_return Failure(
            PrintError{PrintError::Kind::invalid_argument, "PDF 文件不存在: " + path});
    }

    auto [sender, receiver] = make_outcome_channel();
    // Held for the whole job, so the limit and the engine belong to the same backend even if
    // another is installed meanwhile.
    const auto backend = printer_backend();
    const std::chrono::milliseconds limit = backend->report_limit();
    // The sender is moved, not copied: one kept here would hold the count above zero, and an
    // engine that gave up silently would be noticed only at the time limit.
    backend->start_job(path, std::move(options), std::move(sender), std::move(file_hold),
                       std::move(document));

    // The wait blocks, so it runs on the blocking pool; the receiver travels with it.
    auto shared_receiver = std::make_shared<OutcomeReceiver>(std::move(receiver));
    OutcomeReceiver::WaitResult waited = OutcomeReceiver::Disconnected{};
    try {
        // Named, not a temporary: see download_pdf.
        auto wait = [shared_receiver, limit] { return shared_receiver->wait_for(limit); };
        waited = co_await run_blocking(std::move(wait));
    } catch (const std::exception& e) {
        // The job was already handed to the engine, so this error does not mean that nothing gets
        // printed.
        co_return Failure(PrintError{PrintError::Kind::print_engine,
                                     std::string("等待打印结果失败: ") + e.what()});
    }

    if (auto* report = std::get_if<PrintReport>(&waited)) {
        if (auto* outcome = std::get_if<PrintOutcome>(report)) {
            co_return PrintedJob{outcome->status + ": " + outcome->message, outcome->job};
        }
        co_return Failure(std::get<PrintError>(*report));
    }
    if (std::holds_alternative<OutcomeReceiver::TimedOut>(waited)) {
        co_return Failure(PrintError{PrintError::Kind::timeout,
                                     "打印超时 (" + std::to_string(kPrintTimeout.count()) + "ms)"});
    }
    // Only Disconnected is left: the last sender went away without a report.
    co_return Failure(PrintError{PrintError::Kind::print_engine, "Print channel 已断开"});
}

}  // namespace merivane
