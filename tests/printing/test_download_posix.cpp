// Download cases that need Linux: a planted symbolic link and the resident memory of the
// process.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "async.hpp"
#include "printing/download.hpp"
#include "support.hpp"

namespace merivane {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;

// A missing file reads as empty, so a victim file that was deleted would also fail the comparison
// with its old content.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every test has its own server and app. Members are destroyed in reverse order, so the app goes
// before the server it talked to.
class DownloadOnLinux : public ::testing::Test {
  protected:
    void SetUp() override { m_dir = testing::make_scratch_dir("download"); }

    Result<OpenFile> fetch(const std::string& url, const fs::path& file) {
        return testing::run_task(m_app, download_pdf(url, file));
    }

    HttpServer m_server;
    AppHandle m_app = testing::make_app();
    fs::path m_dir;
};

// The exact text can be checked here because Linux reports a missing folder as error 2 with this
// wording.
TEST_F(DownloadOnLinux, FileErrorsSayWhatTheSystemSaid) {
    auto result = fetch(m_server.url("/pdf/x"), m_dir / "no-such-folder" / "jobtemp.pdf");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "创建临时文件失败: No such file or directory (os error 2)");
}

TEST_F(DownloadOnLinux, APlantedLinkIsNotFollowed) {
    auto victim = m_dir / "victim.txt";
    { std::ofstream(victim) << "precious"; }
    auto planted = m_dir / "planted.pdf";
    // The target exists and can be written, so opening the path through the link would succeed and
    // overwrite it.
    fs::create_symlink(victim, planted);
    auto refused = fetch(m_server.url("/pdf/x"), planted);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("创建临时文件失败: ")) << refused.error().text;
    EXPECT_EQ(read_file(victim), "precious");
}

// The two downloads differ in size by a factor of about 107, so a body held in memory would show
// clearly in the peak.
TEST_F(DownloadOnLinux, OneGibibyteWithFlatMemory) {
    auto file = m_dir / "big.pdf";
    // Warm up with a small file, then compare the peak of a 10 MB and a 1 GiB download.
    ASSERT_TRUE(fetch(m_server.url("/bytes/1048576"), file));
    // The peak only ever rises, so it is reset before each measurement; otherwise the second one
    // would start from the first one's high mark.
    testing::reset_peak_rss();
    long before_small = testing::peak_rss_kib();
    ASSERT_TRUE(fetch(m_server.url("/bytes/10000000"), file));
    long small = testing::peak_rss_kib() - before_small;
    testing::reset_peak_rss();
    long before_big = testing::peak_rss_kib();
    constexpr std::uintmax_t kGiB = 1024ull * 1024 * 1024;
    auto result = fetch(m_server.url("/bytes/" + std::to_string(kGiB)), file);
    long big = testing::peak_rss_kib() - before_big;
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(fs::file_size(file), kGiB);
    // Frees the 1 GiB of disk space before the checks on memory.
    fs::remove(file);
    std::printf("peak resident growth: 10 MB download %ld KiB, 1 GiB download %ld KiB\n", small,
                big);
    // Both values are in KiB, so the allowance is 8 MiB, far below the growth of a download that
    // was buffered whole.
    EXPECT_LT(big, small + 8 * 1024) << "memory grows with the size of the download";
}

}  // namespace
}  // namespace merivane
