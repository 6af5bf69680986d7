#pragma once

// Runs tests/support/other_account.py as a real second account (`nobody`, through setpriv),
// or as this process's own account: a listener, a connection or a WebSocket handshake of
// another local user. Linux only; switching accounts needs root.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace merivane::testing {

enum class Account { own, nobody };

class OtherAccountTool {
  public:
    // True when this process can run the tool as `nobody`.
    static bool can_switch() {
        return geteuid() == 0 && getpwnam("nobody") && access("/usr/bin/setpriv", X_OK) == 0;
    }

    // Starts the tool with `args` as `account`; first_line() then waits for its first line.
    OtherAccountTool(Account account, const std::vector<std::string>& args) {
        std::vector<std::string> argv;
        if (account == Account::nobody)
            argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        argv.push_back("/usr/bin/python3");
        argv.push_back(MERIVANE_OTHER_ACCOUNT_TOOL);
        argv.insert(argv.end(), args.begin(), args.end());

        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> raw;
            for (auto& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = fdopen(out[0], "r");
    }
    ~OtherAccountTool() {
        if (m_stdin >= 0) close(m_stdin);
        if (m_stdout) fclose(m_stdout);
        if (m_pid > 0) {
            // The tool ends when its standard input closes; a stuck one is stopped.
            for (int i = 0; i < 100; ++i) {
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
                usleep(50 * 1000);
            }
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    OtherAccountTool(const OtherAccountTool&) = delete;
    OtherAccountTool& operator=(const OtherAccountTool&) = delete;

    // The first line the tool printed, without its line break; empty when it printed none.
    std::string first_line() {
        if (!m_stdout) return {};
        char line[512];
        if (!fgets(line, sizeof line, m_stdout)) return {};
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

  private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    FILE* m_stdout = nullptr;
};

}  // namespace merivane::testing
