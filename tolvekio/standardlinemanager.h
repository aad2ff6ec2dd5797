#pragma once

#include "tolvekio/linemanager.h"
#include "tolvekio/linetypemanager.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <map>
#include <mutex>

namespace tolvekio {

class StandardLineManager : public LineManager {
public:
    // Registers the transports of this machine: FTDI and USB where their libraries load, then
    // TCP, then serial. `comLinkDir` is the folder of COMn links for the serial transport;
    // `usbDebugLogPath` where the USB lines' usb.log goes (empty: usb.log in the working folder).
    explicit StandardLineManager(const std::string& comLinkDir, const std::string& usbDebugLogPath = {});
    // Registers exactly the given type managers, in order (their init() is not called).
    explicit StandardLineManager(std::vector<std::shared_ptr<LineTypeManager>> typeManagers);
    // Waits for every openAsync worker, so none outlives the manager it uses.
    ~StandardLineManager() override;

    std::vector<std::string> listAddresses() override;
    std::shared_ptr<Tlmx> open(const std::string& address) override;
    void openAsync(const std::string& address) override;
    // The failure is that of the last transport that handled the scheme and said why; for a scheme
    // whose transport is not there (FTDI without its library), why it is not there.
    Opening tryOpen(const std::string& address) override;

    const std::vector<std::shared_ptr<LineTypeManager>>& typeManagers() const { return m_typeManagers; }

    // For tests only: `ms` replaces the 50 s receive limit of every channel opened from now on, so a
    // test can let a device stay silent without waiting that long; 0 brings the 50 s back. Any thread.
    void setReceiveLimitMs(uint32_t ms) { m_receiveLimitMs = ms; }

private:
    std::vector<std::shared_ptr<LineTypeManager>> m_typeManagers;
    // Per scheme whose transport did not load: why.
    std::map<std::string, std::string> m_absentTransports;
    std::atomic<uint32_t> m_receiveLimitMs{0};
    std::mutex m_workersLock;
    boost::thread_group m_workers;
};

} // namespace tolvekio
