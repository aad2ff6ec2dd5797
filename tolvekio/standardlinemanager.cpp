#include "tolvekio/standardlinemanager.h"

#include "tolvekio/ftdi/ftd2xxlinemanager.h"
#include "tolvekio/posix/posixuartlinemanager.h"
#include "tolvekio/posix/tcplinemanager.h"
#include "tolvekio/standardtlmx.h"
#include "tolvekio/usb/libusblinemanager.h"

#include <boost/regex.hpp>

#include <cstdlib>

namespace tolvekio {

namespace {

// The test-only receive limit, or 0 for the default.
uint32_t testReceiveLimitMs() {
    static const uint32_t limit = [] {
        const char* text = std::getenv(StandardLineManager::kTestReceiveLimitVariable);
        if (!text || !*text)
            return 0u;
        char* end = nullptr;
        const unsigned long ms = std::strtoul(text, &end, 10);
        return (*end == '\0' && ms > 0 && ms <= kTlmxReceiveLimitMs) ? static_cast<uint32_t>(ms) : 0u;
    }();
    return limit;
}

} // namespace

StandardLineManager::StandardLineManager(const std::string& comLinkDir) {
    // FTDI and raw USB come first, each only where its library is usable.
    auto ftdi = std::make_shared<Ftd2xxLineManager>();
    if (ftdi->init())
        m_typeManagers.push_back(ftdi);
    auto usb = std::make_shared<LibUsbLineManager>();
    if (usb->init())
        m_typeManagers.push_back(usb);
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
    static const boost::regex addressPattern("(.*)://(.*)");
    boost::smatch match;
    if (!boost::regex_match(address, match, addressPattern))
        throw InvalidAddressException(address);
    const std::string scheme = match[1].str();

    std::shared_ptr<Tlmx> result;
    // Every type manager that handles the scheme is asked; the last line created wins.
    for (const auto& tm : m_typeManagers) {
        if (!tm->handles(scheme))
            continue;
        std::unique_ptr<IoLine> line = tm->create(address);
        if (!line)
            continue;
        auto standard = std::make_shared<StandardTlmx>(std::move(line));
        if (const uint32_t limitMs = testReceiveLimitMs())
            standard->setReceiveLimitMs(limitMs);
        result = standard;
        if (scheme == "usb")
            result->setReadSize(64);
        else if (scheme == "ftdi")
            result->setPayloadAlignment(8);
    }
    return result;
}

void StandardLineManager::openAsync(const std::string& address) {
    std::lock_guard<std::mutex> guard(m_workersLock);
    m_workers.create_thread([this, address] {
        std::shared_ptr<Tlmx> result;
        try {
            result = open(address);
        } catch (const std::exception&) {
            // An invalid address, or a transport's conversion error, is reported as "no line":
            // an exception must not escape the worker thread.
            result.reset();
        }
        lineOpened(address, result);
    });
}

} // namespace tolvekio
