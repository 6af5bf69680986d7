#pragma once

// Shared helpers of the printing tests: a scratch folder that stands in for the home, cache
// and temp folders, running a command, and the private CUPS scheduler of tests/support.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download_server.hpp"

namespace merivane::testing {

namespace fs = std::filesystem;

// The folder every test of this binary writes under; made by init_scratch().
fs::path scratch_root();

// Creates the scratch folder and points HOME, TMPDIR and the XDG folders at it. Call first in
// main().
void init_scratch();

// Removes the scratch folder and everything in it.
void remove_scratch();

struct CommandResult {
    int status = -1;
    std::string output;  // standard output only
};

// Runs a shell command line and collects its standard output.
CommandResult run_command(const std::string& command_line);

// Quotes a text for a POSIX shell.
std::string shell_quote(const std::string& text);

// Where the source tree's test support lives.
fs::path support_dir();

// Writes a small PDF to `file` with the support folder's make_pdf.py; `args` are its options
// (e.g. "--label doc").
void make_pdf(const fs::path& file, const std::string& args = "");

// The loopback HTTP server of tests/printing/http_server.py, one per instance.
class HttpServer {
  public:
    HttpServer();
    // A Unix socket at `socket_path` that accepts connections and never answers.
    static std::unique_ptr<HttpServer> silent_unix_socket(const std::string& socket_path);
    // The same server over https with the given certificate and key (PEM files).
    static std::unique_ptr<HttpServer> https(const fs::path& cert, const fs::path& key);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "http://127.0.0.1:<port>" + path ("https://…" for an https server).
    std::string url(const std::string& path) const;
    int port() const { return m_port; }

  private:
    explicit HttpServer(const std::vector<std::string>& extra_args);
    std::string m_scheme = "http";
    int m_pid = -1;
    int m_port = 0;
    int m_life = -1;
};

// A certificate authority made for one test run and a server certificate it signed for
// 127.0.0.1 and localhost (openssl).
struct TestCertificates {
    fs::path ca;  // the authority's certificate, to be trusted
    fs::path cert;
    fs::path key;
};
TestCertificates make_test_certificates(const fs::path& dir);

// A real HTTP proxy (tinyproxy) on a free loopback port, stopped on destruction.
class Proxy {
  public:
    explicit Proxy(const fs::path& dir);
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // "http://127.0.0.1:<port>", the value of http_proxy / https_proxy.
    std::string url() const;
    // The proxy's log so far (one line per request it handled, among others).
    std::string log() const;

  private:
    fs::path m_dir;
    int m_port = 0;
    int m_pid = -1;
};

// A loopback TCP port that nothing listens on right now.
int free_port();

// Sets an environment variable for one scope and restores the old value (or its absence).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Peak resident memory of this process so far, in KiB (VmHWM).
long peak_rss_kib();
// Resets the peak to the current resident memory (clear_refs 5).
void reset_peak_rss();

// What the tests check in a printed PDF.
struct PdfFacts {
    int pages = 0;
    double width_pt = 0;         // first page
    double height_pt = 0;        // first page
    std::string text;            // pdftotext of the whole document
    bool text_vertical = false;  // the first word's box is taller than wide
    bool has_colour = false;     // some pixel is clearly not gray
};
PdfFacts inspect_pdf(const fs::path& file);

// The box of a word on page 1 (pdftotext -bbox), in points from the page's top left.
struct WordBox {
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    double centre_x() const { return (x_min + x_max) / 2; }
    double centre_y() const { return (y_min + y_max) / 2; }
    double length() const { return std::max(x_max - x_min, y_max - y_min); }
};
std::optional<WordBox> word_box(const fs::path& file, const std::string& word);

// At what scale page 1 of `printed` shows the scale marks of make_pdf.py, against `original`:
// the distance between the two marks, and the length of the first one (either way round, so a
// page turned on the paper measures the same). Zero when a mark is missing.
struct Scale {
    double distance = 0;
    double mark = 0;
};
Scale scale_of_marks(const fs::path& printed, const fs::path& original);

// The private scheduler of tests/support/cupsd.sh, started once per test binary on first use
// and stopped at exit. Its socket becomes CUPS_SERVER of this process.
class PrivateCupsd {
  public:
    static PrivateCupsd& instance();
    // Stops the scheduler if a test started it. Called at the end of main().
    static void shutdown();

    const std::string& socket() const { return m_env.at("CUPS_SERVER"); }
    const std::string& default_queue() const { return m_env.at("MERIVANE_CUPS_DEFAULT"); }
    std::vector<std::string> queues() const;
    fs::path output_dir(const std::string& queue) const;
    // The scheduler's folder (its PPD for the cups-pdf queues is etc/merivane-pdf.ppd).
    fs::path dir() const { return m_env.at("MERIVANE_CUPS_DIR"); }

    // A command line with CUPS_SERVER of this scheduler, e.g. "lpstat -p".
    CommandResult cups_command(const std::string& command_line) const;

    // The PDFs a queue has written so far, oldest first.
    std::vector<fs::path> outputs(const std::string& queue) const;
    // Waits until the queue has written `count` PDFs in total (at most 60 s) and returns them.
    std::vector<fs::path> wait_for_outputs(const std::string& queue, std::size_t count) const;

    PrivateCupsd();
    ~PrivateCupsd();
    void stop();
    // Stops the scheduler and starts it again on the same socket with the same queues, as a
    // print service restarts under a running client. Fails the calling test when it does not
    // come back.
    void restart();

    // The job id in the name of a cups-pdf output ("…-job_<id>.pdf").
    static int job_id_of(const fs::path& output);
    // Impressions the scheduler logged for a job (pages times copies), 0 when not logged.
    int impressions(int job_id) const;
    // The queue the scheduler logged a job on, empty when not logged.
    std::string queue_of_job(int job_id) const;

  private:
    fs::path m_dir;
    std::map<std::string, std::string> m_env;
    bool m_running = false;
};

// A test that prints through the private cupsd: one document server for the whole suite and a
// scratch folder of its own, as TMPDIR, for each test.
class CupsPrintTest : public ::testing::Test {
  protected:
    explicit CupsPrintTest(std::string scratch_stem) : m_scratch_stem(std::move(scratch_stem)) {}

    static void SetUpTestSuite() { s_server = new HttpServer(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        m_tmp = make_scratch_dir(m_scratch_stem);
        setenv("TMPDIR", m_tmp.c_str(), 1);
        PrivateCupsd::instance();  // sets CUPS_SERVER
    }

    PrivateCupsd& cupsd() { return PrivateCupsd::instance(); }

    static inline HttpServer* s_server = nullptr;
    fs::path m_tmp;

  private:
    std::string m_scratch_stem;
};

}  // namespace merivane::testing
