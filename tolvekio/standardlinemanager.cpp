#include "tolvekio/standardlinemanager.h"

#include "tolvekio/ftdi/ftd2xxlinemanager.h"
#include "tolvekio/posix/posixuartlinemanager.h"
#include "tolvekio/posix/tcplinemanager.h"
#include "tolvekio/standardtlmx.h"
#include "tolvekio/usb/libusblinemanager.h"

#include <boost/regex.hpp>

namespace tolvekio {

StandardLineManager::StandardLineManager(const std::string& comLinkDir, const std::string& usbDebugLogPath) {
    // FTDI and raw USB come first, each only where its library is usable.
    auto ftdi = std::make_shared<Ftd2xxLineManager>();
    if (ftdi->init())
        m_typeManagers.push_back(ftdi);
    else
        m_absentTransports["ftdi"] = std::string("FTDI adapters are reached through FTDI's D2XX library (") +
                                     kFtd2xxLibraryName + "), which is not installed";
    auto usb = std::make_shared<LibUsbLineManager>(
        LibUsbEntryPoints::linked(), usbDebugLogPath.empty() ? kUsbDebugLogName : usbDebugLogPath);
    if (usb->init())
        m_typeManagers.push_back(usb);
    else
        m_absentTransports["usb"] = "raw USB is reached through libusb-1.0, which is not usable here";
    m_typeManagers.push_back(std::make_shared<TcpLineManager>());
    m_typeManagers.push_back(std::make_shared<PosixUartLineManager>(comLinkDir));
}

StandardLineManager::StandardLineManager(std::vector<std::shared_ptr<LineTypeManager>> typeManagers)
    : m_typeManagers(std::move(typeManagers)) {}

StandardLineManager::~StandardLineManager() {
    std::lock_guard<std::mutex> guard(m_workersLock);
    m_workers.join_all();
}

std::vector<std::string> StandardLineManager::listAddresses() {
    std::vector<std::string> all;
    for (const auto& tm : m_typeManagers) {
        const std::vector<std::string> list = tm->listAddresses();
        all.insert(all.end(), list.begin(), list.end());
    }
    return all;
}

std::shared_ptr<Tlmx> StandardLineManager::open(const std::string& address) {
    return tryOpen(address).tlmx;
}

LineManager::Opening StandardLineManager::tryOpen(const std::string& address) {
    static const boost::regex addressPattern("(.*)://(.*)");
    boost::smatch match;
    if (!boost::regex_match(address, match, addressPattern))
        throw InvalidAddressException(address);
    const std::string scheme = match[1].str();

    Opening result;
    // Every type manager that handles the scheme is asked; the last line created wins.
    for (const auto& tm : m_typeManagers) {
        if (!tm->handles(scheme))
            continue;
        LineTypeManager::Creation created = tm->tryCreate(address);
        if (!created.line) {
            // A transport that declines without a reason leaves an earlier transport's reason in
            // place.
            if (!created.failure.empty())
                result.failure = std::move(created.failure);
            continue;
        }
        auto standard = std::make_shared<StandardTlmx>(std::move(created.line));
        // The atomic is read once, so the value tested is the value set; 0 leaves the channel its
        // own default.
        if (const uint32_t limitMs = m_receiveLimitMs)
            standard->setReceiveLimitMs(limitMs);
        result.tlmx = standard;
        // receivePacket() raises a read size of 64 to kTlmxMinReadSize, so USB reads still ask for
        // 1024 bytes. The FTDI alignment makes sendPacket() pad a 13-byte payload to 16.
        if (scheme == "usb")
            result.tlmx->setReadSize(64);
        else if (scheme == "ftdi")
            result.tlmx->setPayloadAlignment(8);
    }
    // One created line outweighs the failures of other transports. Without a line, a transport's
    // own reason comes first, then the reason the scheme's transport is absent, then the general
    // text.
    if (result.tlmx) {
        result.failure.clear();
    } else if (result.failure.empty()) {
        const auto absent = m_absentTransports.find(scheme);
        result.failure = absent != m_absentTransports.end() ? absent->second : kNoTransportText;
    }
    return result;
}

void StandardLineManager::openAsync(const std::string& address) {
    std::lock_guard<std::mutex> guard(m_workersLock);
    // The address is captured by value because the caller's string may be gone before the worker
    // runs.
    m_workers.create_thread([this, address] {
        std::shared_ptr<Tlmx> result;
        try {
            result = open(address);
        } catch (const std::exception&) {
            // An invalid address is reported as "no line": an exception must not escape the worker
            // thread.
            result.reset();
        }
        lineOpened(address, result);
    });
}

} // namespace tolvekio
