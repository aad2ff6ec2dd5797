#pragma once
// Serves a simulated device over TCP, over a pseudo-terminal announced as a COM port, and
// in process (an IoLine with no socket), with a named set of faults to inject.

#include "devsim/simframing.h"

#include "tolvekio/ioline.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

// Faults a test (or a person trying the tool) can switch on. All off by default.
struct FaultPlan {
    uint32_t dropAfterPackets = 0; // after this many requests the connection is dropped (a pty goes silent)
    bool dropWithReset = false;    // drop a TCP connection with a reset instead of an orderly close
    uint32_t refuseNth = 0;        // the Nth request (1-based) matching the two filters below is refused
    int refuseCommand = -1;        // command byte to match, -1 for any
    int refuseSubCommand = -1;     // sub-command to match (PacketHandler::subCommandOf), -1 for any
    uint32_t corruptEveryNthByte = 0; // every Nth byte sent is inverted
    uint32_t answerDelayMs = 0;       // wait before each answer
    uint32_t paceBitRate = 0;         // a UART at this rate both ways (8N2: 11 bits a byte)

    // Reads the fault options of the command line; returns false for an unknown or malformed one.
    // --drop-after N, --drop-reset, --refuse N:CMD[:SUB], --corrupt-every N, --delay-ms N, --pace BPS
    bool parseOption(const std::string& option, const std::string& value);
    static bool takesValue(const std::string& option);
    static const char* optionsHelp();
};

// What the handler may do to the connection it answers on.
class Session {
public:
    virtual ~Session() = default;
    // End this connection once the current answers are out (a reboot).
    virtual void closeAfterReply() = 0;
    // Accept no new TCP connection for `ms` milliseconds (kNever: never again).
    virtual void suspendAccepting(uint32_t ms) = 0;
    // The line runs at this bit rate once the current answers are out: pacing, when on, follows it.
    virtual void setBitRate(uint32_t bitsPerSecond) = 0;

    static constexpr uint32_t kNever = UINT32_MAX;
};

// The device itself: answers one request at a time. Calls are serialised by the server.
class PacketHandler {
public:
    virtual ~PacketHandler() = default;
    // The answers to `request`, in order (none is allowed).
    virtual std::vector<SimPacket> handle(const SimPacket& request, Session& session) = 0;
    // The answer to a request that the fault plan refuses.
    virtual SimPacket refusal(const SimPacket& request) = 0;
    // The sub-command byte of `request` that FaultPlan::refuseSubCommand matches, or -1 for none.
    // The first payload byte unless the device's command set puts it elsewhere.
    virtual int subCommandOf(const SimPacket& request) const {
        return request.payload.empty() ? -1 : request.payload[0];
    }
    virtual void connectionOpened() {}
    virtual void connectionClosed() {}
};

class SimServer {
public:
    explicit SimServer(std::shared_ptr<PacketHandler> handler, FaultPlan faults = FaultPlan());
    ~SimServer(); // stops serving and removes the COM link it made

    // Listens on host:port (port 0 picks a free one) and serves one connection at a time on a thread
    // of its own. Returns the bound port. Throws std::runtime_error when it cannot listen.
    uint16_t listenTcp(const std::string& host, uint16_t port);

    // Opens a pseudo-terminal, links comDir/COM<n> to it (the folder is created) and serves it.
    // Returns "uart://COM<n>". Throws std::runtime_error on failure.
    std::string servePty(int comNumber, const std::string& comDir);

    // A line to the device with no socket: each write is answered before it returns.
    std::unique_ptr<tolvekio::IoLine> connectInProcess();

    // The addresses served so far: "tlmx://HOST:PORT", "uart://COMn".
    std::vector<std::string> addresses() const;
    // Every request received, in order (copy; safe from any thread).
    std::vector<SimPacket> requests() const;
    // Number of TCP connections accepted so far.
    uint32_t connectionsAccepted() const { return m_accepted; }

    void setFaults(const FaultPlan& faults);
    void suspendAccepting(uint32_t ms);
    void stop();

    class Connection; // per-connection state, shared by the three transports

private:
    friend class Connection;
    void tcpLoop();
    void ptyLoop();
    bool openListener();
    void closeListener();

    // Runs the handler on one decoded request; returns the bytes to send. Sets `drop` when the
    // fault plan ends the connection here.
    std::vector<uint8_t> process(Connection& connection, const SimPacket& request, bool& drop);
    void sendPaced(int fd, const std::vector<uint8_t>& bytes, uint32_t bitRate);

    std::shared_ptr<PacketHandler> m_handler;
    mutable std::mutex m_lock; // guards the handler, the fault plan, the counters and the request log
    FaultPlan m_faults;
    std::vector<SimPacket> m_requests;
    uint32_t m_requestCount = 0;
    uint32_t m_refuseMatches = 0;
    uint64_t m_bytesSent = 0;

    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_accepted{0};
    std::string m_host;
    uint16_t m_port = 0;
    int m_listener = -1;
    std::atomic<uint64_t> m_resumeAtMs{0}; // monotonic ms when a suspended listener comes back
    std::thread m_tcpThread;

    int m_ptyMaster = -1;
    int m_ptySlave = -1;
    std::string m_ptyLink;
    std::string m_ptyAddress;
    std::thread m_ptyThread;
};

} // namespace devsim
