/*
 * Runs a simulated device until a stop signal arrives. blockStopSignals has to run first, since
 * serveUntilStopped collects the blocked signals by waiting for them. That wait doubles as the
 * one-second timer for saving.
 */
#include "devsim/simrun.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

namespace devsim {

sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

int serveUntilStopped(SimServer& server, const sigset_t& stopSignals,
                      const std::function<uint64_t()>& generation, const std::function<bool()>& save) {
    for (const std::string& address : server.addresses())
        std::printf("serving %s\n", address.c_str());
    std::fflush(stdout);

    uint64_t saved = generation();
    for (;;) {
        const timespec tick{1, 0};
        const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM)
            break;
        if (sig < 0 && errno != EAGAIN && errno != EINTR)
            break;
        const uint64_t now = generation();
        // The saved generation moves on only after a successful save, so a failed one is tried
        // again at the next tick.
        if (save && now != saved && save())
            saved = now;
    }
    // The server stops before the last save, so that save includes what the final requests
    // changed.
    server.stop();
    return save && !save() ? 1 : 0;
}

bool parseU32(const std::string& text, uint32_t& out) {
    try {
        size_t used = 0;
        const unsigned long long v = std::stoull(text, &used, 0);
        // Leftover text is refused: "12x" uses only 2 of its 3 characters. On failure out keeps
        // its value.
        if (text.empty() || text[0] == '-' || used != text.size() || v > UINT32_MAX)
            return false;
        out = static_cast<uint32_t>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace devsim
