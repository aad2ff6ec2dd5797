#pragma once

#include "tolvekio/linemanager.h"
#include "tolvekio/linetypemanager.h"

#include <boost/thread/thread.hpp>

#include <mutex>

namespace tolvekio {

class StandardLineManager : public LineManager {
public:
    // Registers the transports of this machine: FTDI and USB where their libraries load, then
    // TCP, then serial. `comLinkDir` is the folder of COMn links for the serial transport.
    explicit StandardLineManager(const std::string& comLinkDir);
    // Registers exactly the given type managers, in order (their init() is not called).
    explicit StandardLineManager(std::vector<std::shared_ptr<LineTypeManager>> typeManagers);
    // Waits for every openAsync worker, so none outlives the manager it uses.
    ~StandardLineManager() override;

    std::vector<std::string> listAddresses() override;
    std::shared_ptr<Tlmx> open(const std::string& address) override;
    void openAsync(const std::string& address) override;

    const std::vector<std::shared_ptr<LineTypeManager>>& typeManagers() const { return m_typeManagers; }

    // For tests of both front ends only: a number of milliseconds that replaces the 50 s receive
    // limit of every channel open() makes, so a test can let a device stay silent without waiting
    // that long. Read once per process; a value that is not a positive number is ignored.
    static constexpr const char* kTestReceiveLimitVariable = "TOLVEK_TEST_RECEIVE_LIMIT_MS";

private:
    std::vector<std::shared_ptr<LineTypeManager>> m_typeManagers;
    std::mutex m_workersLock;
    boost::thread_group m_workers;
};

} // namespace tolvekio
