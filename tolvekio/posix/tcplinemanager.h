#pragma once

#include "tolvekio/linetypemanager.h"

namespace tolvekio {

// Opens "tlmx://host:port". Handles every scheme and declines what does not match in create().
class TcpLineManager : public LineTypeManager {
public:
    bool init() override { return true; }
    // The single placeholder entry "tcp" (not an address that opens).
    std::vector<std::string> listAddresses() override;
    std::unique_ptr<IoLine> create(const std::string& address) override;
    bool handles(const std::string& scheme) override;
    // A "tlmx" address that does not have the form, or a host that is not found or does not take
    // the connection, says why; addresses of other schemes are declined without a word.
    Creation tryCreate(const std::string& address) override;
};

} // namespace tolvekio
