#pragma once
// A byte line over one IPv4 TCP stream socket, for a running device's remote-programming service.

#include "tolvekio/ioline.h"

#include <string>

namespace tolvekio {

constexpr uint32_t kTcpReceiveTimeoutMs = 100;
// A device that is down answers no connection attempt at all; the system would retry for about
// two minutes before giving up.
constexpr uint32_t kTcpConnectTimeoutMs = 5000;
// The error of a read after the device closed the connection.
constexpr const char* kTcpClosedByPeerText = "Connection closed by the device";

class TCPLine : public IoLine {
public:
    // Stores host and port; does not connect.
    TCPLine(std::string host, int32_t port);
    ~TCPLine() override;

    // Resolves the host and connects, waiting at most the connect time-out; then sets the
    // 100 ms receive time-out. Traces "gethostbyname fail" or "Can't connect" on failure, and keeps
    // why in failure().
    bool connect();
    // Why the last connect() failed, in the operator's words ("host not found: NAME", "connection
    // refused by HOST:PORT", "no answer from HOST:PORT within 5 s"); empty after a success.
    const std::string& failure() const { return m_failure; }
    void setConnectTimeout(uint32_t timeoutMs) { m_connectTimeoutMs = timeoutMs; }

    int32_t bytesAvailable() override;
    // One send; throws IoLineError "TCP Socket connection lost[2]: <errno>" on failure.
    int32_t write(const uint8_t* bytes, uint32_t length) override;
    // One receive; 0 on time-out. When the device closed the connection, closes the socket and
    // throws IoLineError "Connection closed by the device" at once; on any other failure closes
    // the socket and throws IoLineError "TCP Socket connection lost[1]: <errno>".
    int32_t read(uint8_t* buffer, uint32_t capacity) override;
    bool reopen() override;
    bool setSpeed(uint32_t bitsPerSecond) override;
    void setTimeout(uint32_t timeoutMs) override;
    void cancel() override;
    // False when the socket is closed, or the device closed or reset the connection (a pending
    // end of stream or error, seen without reading).
    bool isOpen() override;
    // recv waits up to the receive time-out for input.
    bool readWaitsForInput() const override { return true; }

    // The host text with leading zeros of dotted components dropped, so 010 is not read as octal;
    // empty when the host is too long to be parsed as a number.
    static std::string cleanedNumericHost(const std::string& host);

private:
    uint32_t m_connectTimeoutMs = kTcpConnectTimeoutMs;
    void closeSocket();

    std::string m_host;
    std::string m_failure;
    int m_socket = -1;
    int32_t m_port;
};

} // namespace tolvekio
