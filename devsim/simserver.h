#pragma once
// Serves a simulated device over TCP, over a pseudo-terminal announced as a COM port, and
// in process (an IoLine with no socket), playing the faults of a FaultPlan (faultplan.h).

#include "devsim/faultplan.h"
#include "devsim/requesttally.h"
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

// What the handler may do to the connection it answers on.
class Session {
public:
    virtual ~Session() = default;
    // End this connection once the current answers are out (a reboot).
    virtual void closeAfterReply() = 0;
    // End this connection at once with a reset; answers not yet sent are lost (a device that
    // resets its connections as it goes down). A serial line has none: its device starts over.
    virtual void resetConnection() = 0;
    // The device restarted without a word: this connection means nothing to it any more, so it
    // stays quiet until something arrives on it, which is then answered with a reset.
    virtual void forgetConnection() = 0;
    // Whether a connection is being served; false for the session tick() gets while the server
    // only listens.
    virtual bool hasConnection() const { return true; }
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
    // The answer to a request that a fault refuses; the request is not acted on.
    virtual SimPacket refusal(const SimPacket& request) const = 0;
    // The sub-command byte of `request` that a fault's "CMD.SUB" matches, or -1 for none.
    // The first payload byte unless the device's command set puts it elsewhere.
    virtual int subCommandOf(const SimPacket& request) const {
        return request.payload.empty() ? -1 : request.payload[0];
    }
    // The kinds of request the device tells apart (faults name them; the tally counts them).
    virtual const std::vector<RequestKind>& requestKinds() const;
    // The fault modes the device acts out itself (FaultModeInfo::playedByDevice); the server
    // plays the others for any device.
    virtual const std::vector<FaultMode>& ownFaults() const;
    // The answers to a request hit by a fault the device plays itself.
    virtual std::vector<SimPacket> handleFaulty(const SimPacket& request, Session& session, const Fault&) {
        return handle(request, session);
    }
    // Every request as it arrives, before a fault acts on it; `kind` is null for an unknown one.
    virtual void received(const SimPacket& /*request*/, const RequestKind* /*kind*/) {}
    virtual void connectionOpened() {}
    virtual void connectionClosed() {}
    // About every 100 ms while the server waits, and before each request is read: a device may act
    // on its own here (a reboot it put off). `session` is the connection being served, or, while
    // the server only listens, one without a connection. Serialised with the calls above.
    virtual void tick(Session& /*session*/) {}

    // The first of requestKinds() that `request` is, or null.
    const RequestKind* kindOf(const SimPacket& request) const;
};

class SimServer {
public:
    // Throws std::invalid_argument when a fault of `faults` does not apply to the device: a request
    // kind it does not know, or a mode of the other side.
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

    // Replaces the plan and starts its counts afresh. Throws std::invalid_argument as the constructor.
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

    // Lets the handler act on its own (PacketHandler::tick).
    void tick(Session& session);
    // Runs the handler on one decoded request; returns the bytes to send. Sets `drop` when the
    // fault plan ends the connection here, before an answer (Connection::dropAfterReply: after).
    std::vector<uint8_t> process(Connection& connection, const SimPacket& request, bool& drop);
    // The fault that hits `request`, counting it for every fault that matches; null for none.
    const Fault* faultFor(const SimPacket& request, const RequestKind* kind);
    void sendPaced(int fd, const std::vector<uint8_t>& bytes, uint32_t bitRate);

    std::shared_ptr<PacketHandler> m_handler;
    mutable std::mutex m_lock; // guards the handler, the fault plan, the counters and the request log
    FaultPlan m_faults;
    std::vector<uint32_t> m_matches; // per fault of the plan: requests it matched so far
    std::vector<SimPacket> m_requests;
    uint64_t m_bytesSent = 0;
    uint64_t m_bytesReceived = 0; // request bytes, for noise-in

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
