#pragma once

#include "tolvekio/ftdi/d2xx.h"
#include "tolvekio/linetypemanager.h"

#include <memory>
#include <string>
#include <vector>

namespace tolvekio {

constexpr const char* kFtd2xxLibraryName = "libftd2xx.so";

// Opens "ftdi://SERIAL" on one of the maker's FTDI adapters through the D2XX library, loaded at
// run time. Without the library the transport is absent: init() is false.
class Ftd2xxLineManager : public LineTypeManager {
public:
    // `libraryName` is looked up the dynamic linker's usual way (never in the working folder) when
    // `searchDirs` is empty, else only in those folders, in order; folders that are not absolute
    // are skipped. Tests point it at a stand-in library.
    explicit Ftd2xxLineManager(std::string libraryName = kFtd2xxLibraryName,
                               std::vector<std::string> searchDirs = {});

    // Loads the library and looks up its nine entry points; false as soon as one is missing.
    // FT_SetLatencyTimer is looked up too, but a library without it is still taken.
    // The library is never unloaded once all are found.
    bool init() override;
    // "ftdi://" + serial number of each of the maker's adapters attached now, in D2XX's order.
    std::vector<std::string> listAddresses() override;
    // An open line for "ftdi://SERIAL", or empty when the address is not of that form, the
    // library is not loaded or the adapter is not attached or cannot be opened.
    std::unique_ptr<IoLine> create(const std::string& address) override;
    bool handles(const std::string& scheme) override { return scheme == "ftdi"; }
    // Says why: no adapter with that serial number attached, or D2XX refused to open it.
    Creation tryCreate(const std::string& address) override;

private:
    void* loadLibrary() const;

    std::string m_libraryName;
    std::vector<std::string> m_searchDirs;
    std::shared_ptr<const D2xxEntryPoints> m_api;
};

} // namespace tolvekio
