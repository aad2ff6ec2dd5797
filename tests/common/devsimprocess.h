#pragma once
// Runs tolvek-devsim as a child process and reads its standard output. The test executable defines
// TOLVEK_DEVSIM_EXE as the path of the simulator it was built with.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace devsimtest {

class DevsimProcess {
public:
    explicit DevsimProcess(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        // The argument list is made before fork: the child only calls what is safe there.
        std::vector<std::string> copy = args;
        copy.insert(copy.begin(), TOLVEK_DEVSIM_EXE);
        std::vector<char*> argv;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = out[0];
    }
    ~DevsimProcess() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    DevsimProcess(const DevsimProcess&) = delete;
    DevsimProcess& operator=(const DevsimProcess&) = delete;

    // The next line of standard output; empty when the process closed it, or when nothing came
    // within `limitMs` (a generous safety net for a slow, sanitised build or a broken simulator;
    // the line normally comes at once).
    std::string readLine(int limitMs = 30000) {
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, limitMs) <= 0)
                return std::string();
            char buf[4096];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0)
                return std::string();
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }

    // Everything left on standard output until the process closes it.
    std::string readRest() {
        std::string all = m_buffer;
        m_buffer.clear();
        char buf[4096];
        ssize_t n;
        while ((n = ::read(m_out, buf, sizeof buf)) > 0)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }

    void signal(int sig) { ::kill(m_pid, sig); }

    // The exit code, or 128 + the signal that ended it.
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_buffer;
};

// Runs tolvek-devsim to its end and returns (exit code, standard output).
inline std::pair<int, std::string> runDevsim(const std::vector<std::string>& args) {
    DevsimProcess p(args);
    std::string out = p.readRest();
    return {p.wait(), out};
}

} // namespace devsimtest
