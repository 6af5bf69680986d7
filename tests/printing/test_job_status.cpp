// Followed prints over the bridge protocol against the private scheduler: the page's messages as
// a connection's sender receives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "async.hpp"
#include "bridge/protocol.hpp"
#include "printing/job_tracker.hpp"
#include "support.hpp"

namespace merivane {
namespace {

using nlohmann::json;
using testing::HttpServer;
using testing::PrivateCupsd;
using namespace std::chrono_literals;

// A connection's sending half that keeps what is sent, in order.
class RecordingSender final : public ConnectionSender {
  public:
    // Sending may happen on a runtime thread while the test reads, hence the mutex. The inner
    // block releases it before the waiting thread is woken and before the coroutine ends.
    asio::awaitable<Result<void>> send_text(std::string text) override {
        {
            std::lock_guard lock(m_mutex);
            m_texts.push_back(std::move(text));
        }
        m_changed.notify_all();
        co_return Result<void>{};
    }

    // Returns a copy taken under the lock, so the caller can walk through it while more messages
    // arrive.
    std::vector<std::string> texts() const {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

    // Waits (at most 60 s) until a sent message is a printJobStatus in `state`; returns every
    // message so far.
    std::vector<std::string> wait_for_state(const std::string& state) {
        std::unique_lock lock(m_mutex);
        // The condition is tested before the first wait, so a state that has already arrived
        // returns at once. A timeout is not reported; callers have to look at the messages they
        // get back.
        m_changed.wait_for(lock, 60s, [&] {
            return std::any_of(m_texts.begin(), m_texts.end(), [&](const std::string& text) {
                auto message = json::parse(text);
                // The type has to be tested first: the data of a printSuccess is a string, and
                // looking up "state" in it would throw.
                return message["type"] == "printJobStatus" && message["data"]["state"] == state;
            });
        });
        return m_texts;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_texts;
};

// The printJobStatus messages among `texts`, each checked for its wire form.
std::vector<json> statuses(const std::vector<std::string>& texts) {
    std::vector<json> out;
    for (const auto& text : texts) {
        auto message = json::parse(text);
        if (message["type"] != "printJobStatus") continue;
        // nlohmann::json sorts object members by key and dump() adds no spaces, so the round trip
        // gives the same text only if it was sent in that form.
        EXPECT_EQ(message.dump(), text) << "compact, members in byte order";
        out.push_back(message["data"]);
    }
    return out;
}

std::vector<std::string> states(const std::vector<json>& statuses) {
    std::vector<std::string> out;
    for (const auto& s : statuses) out.push_back(s["state"]);
    return out;
}

// A queue of the private scheduler whose device is /dev/null and whose jobs wait until released.
class HeldQueue {
  public:
    // The hold default applies to jobs that bring no hold setting of their own, so a test decides
    // when a job moves on. The path of the PPD file is quoted because the line goes through a
    // shell.
    explicit HeldQueue(PrivateCupsd& cupsd) : m_cupsd(cupsd) {
        std::string line = "lpadmin -p " + m_name + " -E -v file:///dev/null -P " +
                           testing::shell_quote((cupsd.dir() / "etc/merivane-pdf.ppd").string()) +
                           " -o job-hold-until-default=indefinite 2>/dev/null";
        EXPECT_EQ(cupsd.cups_command(line).status, 0) << line;
    }
    // Jobs still held are canceled before the queue itself is removed. The exit status is ignored,
    // as there may be nothing left to cancel.
    ~HeldQueue() {
        m_cupsd.cups_command("cancel -a " + m_name + " 2>/dev/null");
        m_cupsd.cups_command("lpadmin -x " + m_name + " 2>/dev/null");
    }
    const std::string& name() const { return m_name; }
    void command(const std::string& line) {
        EXPECT_EQ(m_cupsd.cups_command(line + " 2>/dev/null").status, 0) << line;
    }

  private:
    PrivateCupsd& m_cupsd;
    std::string m_name = "merivane_jobs_held";
};

class FollowedPrints : public testing::CupsPrintTest {
  protected:
    FollowedPrints() : CupsPrintTest("jobs") {}

    // Passes the request as text through the same entry point as a page's message. An empty
    // optional means there is no direct reply and the answer goes out through the sender.
    std::optional<json> send(const SenderHandle& sender, const json& request) {
        std::string text = request.dump();
        return testing::run_task(m_app, handle_text(text, m_app, sender, m_services));
    }

    json print_request(const std::string& printer, json extra = json::object()) {
        json data = {{"pdfUrl", s_server->url("/pdf/followed")}, {"printerName", printer}};
        // Members of extra are merged into the data and would replace one of the same name.
        data.update(extra);
        return {{"type", "printPdf"}, {"data", data}};
    }

    AppHandle m_app = testing::make_app();
    BridgeServices m_services;
};

// Compared byte for byte, both with what a sender receives and with an encoded direct reply.
const char* const kSuccessText = R"({"data":"succeeded: 打印成功","type":"printSuccess"})";

TEST_F(FollowedPrints, ATrackedJobIsReportedInOrderUntilCompleted) {
    auto sender = std::make_shared<RecordingSender>();
    auto request = print_request(cupsd().default_queue(), {{"track", true}, {"requestId", "r-1"}});
    EXPECT_EQ(send(sender, request), std::nullopt) << "the reply goes out through the sender";
    auto texts = sender->wait_for_state("completed");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), kSuccessText) << "the print's reply first, unchanged";

    auto followed = statuses(texts);
    ASSERT_FALSE(followed.empty());
    auto order = states(followed);
    EXPECT_EQ(order.back(), "completed");
    // Each state comes later in the job's life than the one before.
    const std::vector<std::string> life = {"queued", "held", "printing", "completed"};
    // A state may repeat or be skipped, so queued then completed passes, but no step may go back.
    // A state outside the list ranks after completed and therefore fails on the way to the final
    // completed.
    for (std::size_t i = 1; i < order.size(); ++i) {
        auto rank = [&](const std::string& s) { return std::find(life.begin(), life.end(), s); };
        EXPECT_LE(rank(order[i - 1]), rank(order[i])) << ::testing::PrintToString(order);
    }
    // The job id is taken from the printed output, which checks the reported ids against the
    // scheduler rather than against each other.
    auto output = cupsd().wait_for_outputs(cupsd().default_queue(), 1).back();
    for (const auto& s : followed) {
        EXPECT_EQ(s["jobId"], PrivateCupsd::job_id_of(output)) << "the scheduler's job id";
        EXPECT_EQ(s["printer"], cupsd().default_queue());
        EXPECT_EQ(s["requestId"], "r-1");
        EXPECT_TRUE(s["reason"].is_string());
    }
    // Nothing more after the final state.
    std::this_thread::sleep_for(3 * kJobPollInterval);
    EXPECT_EQ(sender->texts().size(), texts.size());
}

TEST_F(FollowedPrints, AStoppedQueueShowsAsHeldWithItsReasonThenCompletes) {
    HeldQueue queue(cupsd());
    auto sender = std::make_shared<RecordingSender>();
    // The request id is a number here and must come back as a number, not as text.
    send(sender, print_request(queue.name(), {{"track", true}, {"requestId", 7}}));
    auto held = statuses(sender->wait_for_state("held"));
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.back()["requestId"], 7);
    EXPECT_NE(held.back()["reason"].get<std::string>().find("job-hold-until-specified"),
              std::string::npos)
        << held.back().dump();
    auto id = std::to_string(held.back()["jobId"].get<std::int64_t>());

    // Released onto a stopped queue: it waits for the queue, and the printer says why.
    queue.command("cupsdisable " + queue.name());
    queue.command("lp -i " + id + " -H resume");
    bool paused = false;
    // wait_for_state would return at once here, since a held message has already arrived. The loop
    // looks at the latest status instead, for up to 200 × 100 ms = 20 s.
    for (int i = 0; i < 200 && !paused; ++i) {
        auto now = statuses(sender->texts());
        paused = now.back()["state"] == "held" &&
                 now.back()["reason"].get<std::string>().find("paused") != std::string::npos;
        if (!paused) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(paused) << ::testing::PrintToString(sender->texts());

    queue.command("cupsenable " + queue.name());
    auto done = states(statuses(sender->wait_for_state("completed")));
    EXPECT_EQ(done.back(), "completed") << ::testing::PrintToString(done);
}

TEST_F(FollowedPrints, CancelingAHeldJobReportsCanceledAndOnlyItsConnectionMayCancel) {
    HeldQueue queue(cupsd());
    auto sender = std::make_shared<RecordingSender>();
    send(sender, print_request(queue.name(), {{"track", true}}));
    auto held = statuses(sender->wait_for_state("held"));
    ASSERT_FALSE(held.empty());
    EXPECT_FALSE(held.back().contains("requestId")) << "none given, none sent";
    auto id = held.back()["jobId"].get<std::int64_t>();

    struct Case {
        const char* what;
        json data;
        const char* message;
    };
    // The complete message for this job's own id, used below for the connection that does not own
    // it.
    const std::string unknown = "取消打印任务失败: 未找到打印任务 " + std::to_string(id);
    // The first three rows count as having no job id, including a number sent as text and a
    // negative one. The last is well formed but matches no job; its text is a prefix because the
    // id follows it.
    const Case refused[] = {
        {"no data", nullptr, "取消打印任务失败: 缺少 jobId"},
        {"id as text", {{"jobId", std::to_string(id)}}, "取消打印任务失败: 缺少 jobId"},
        {"negative id", {{"jobId", -id}}, "取消打印任务失败: 缺少 jobId"},
        {"unknown id", {{"jobId", id + 1000}},
         "取消打印任务失败: 未找到打印任务 " },
    };
    for (const auto& c : refused) {
        json request = {{"type", "cancelPrintJob"}};
        // A null leaves the data member out of the request altogether.
        if (!c.data.is_null()) request["data"] = c.data;
        auto reply = send(sender, request);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ((*reply)["type"], "error") << c.what;
        EXPECT_TRUE((*reply)["message"].get<std::string>().starts_with(c.message))
            << c.what << ": " << reply->dump();
    }
    // Another connection cannot cancel this one's job.
    auto other = std::make_shared<RecordingSender>();
    // The other connection gets the same answer as for an id that does not exist, so the reply
    // does not reveal that the job is there.
    auto foreign = send(other, {{"type", "cancelPrintJob"}, {"data", {{"jobId", id}}}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->dump(), json({{"message", unknown}, {"type", "error"}}).dump());

    // The owner gets no direct reply to a successful cancel; the outcome arrives as a canceled
    // status.
    EXPECT_EQ(send(sender, {{"type", "cancelPrintJob"}, {"data", {{"jobId", id}}}}),
              std::nullopt);
    auto after = states(statuses(sender->wait_for_state("canceled")));
    EXPECT_EQ(after.back(), "canceled");
    EXPECT_TRUE(other->texts().empty());
}

TEST_F(FollowedPrints, UntrackedPrintsGetNoStatusMessages) {
    // Only "track": true asks; anything else is the usual print.
    const json untracked[] = {json::object(), {{"track", false}}, {{"track", "true"}},
                              {{"track", 1}}};
    auto sender = std::make_shared<RecordingSender>();
    for (const auto& extra : untracked) {
        // Without tracking, the success message is the return value and nothing passes through the
        // sender.
        auto reply = send(sender, print_request(cupsd().default_queue(), extra));
        ASSERT_TRUE(reply) << extra.dump();
        EXPECT_EQ(encode_message(*reply), kSuccessText) << extra.dump();
    }
    // A tracked print that fails is its usual error reply and nothing more.
    auto failed = send(sender, print_request("no_such_printer", {{"track", true}}));
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["type"], "printError");
    // All the prints above share one sender, so a single wait of four poll intervals would reveal
    // a late status from any of them.
    std::this_thread::sleep_for(4 * kJobPollInterval);
    EXPECT_TRUE(sender->texts().empty()) << ::testing::PrintToString(sender->texts());
}

}  // namespace
}  // namespace merivane
