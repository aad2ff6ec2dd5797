/*
 * Loads the D2XX library at run time and turns addresses into open lines on its adapters. A
 * successful init() has to come first: it fills a table of function pointers in m_api, and while
 * that is null listing gives nothing and opening fails without a reason. Each line made here
 * shares ownership of that table, so the table can outlive the manager.
 */
#include "tolvekio/ftdi/ftd2xxlinemanager.h"

#include "tolvekio/ftdi/ftd2xxline.h"

#include <dlfcn.h>

namespace tolvekio {

namespace {
constexpr const char* kFtdiScheme = "ftdi://";
// Must equal the length of kFtdiScheme, since it both bounds the prefix test and marks where the
// serial number starts.
constexpr size_t kFtdiSchemeLength = 7;

template <typename Fn> bool lookUp(void* library, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(::dlsym(library, name));
    return slot != nullptr;
}
} // namespace

Ftd2xxLineManager::Ftd2xxLineManager(std::string libraryName, std::vector<std::string> searchDirs)
    : m_libraryName(std::move(libraryName)), m_searchDirs(std::move(searchDirs)) {}

void* Ftd2xxLineManager::loadLibrary() const {
    // A name with a folder in it would be taken relative to the working folder: only a bare
    // name, or a name placed in an absolute folder, is ever loaded.
    if (m_libraryName.empty() || m_libraryName.find('/') != std::string::npos)
        return nullptr;
    if (m_searchDirs.empty())
        return ::dlopen(m_libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The first folder whose copy loads wins; a failed load just moves on to the next.
    for (const std::string& dir : m_searchDirs) {
        if (dir.empty() || dir.front() != '/')
            continue;
        const std::string path = dir + "/" + m_libraryName;
        if (void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            return library;
    }
    return nullptr;
}

bool Ftd2xxLineManager::init() {
    if (m_api)
        return true;
    void* library = loadLibrary();
    if (!library)
        return false;
    // Filled locally and published to m_api only once complete, so a non-null m_api guarantees
    // every required pointer.
    auto api = std::make_shared<D2xxEntryPoints>();
    const bool complete = lookUp(library, "FT_Open", api->open) && lookUp(library, "FT_Close", api->close) &&
                          lookUp(library, "FT_GetQueueStatus", api->getQueueStatus) &&
                          lookUp(library, "FT_Purge", api->purge) &&
                          lookUp(library, "FT_SetTimeouts", api->setTimeouts) &&
                          lookUp(library, "FT_CreateDeviceInfoList", api->createDeviceInfoList) &&
                          lookUp(library, "FT_GetDeviceInfoList", api->getDeviceInfoList) &&
                          lookUp(library, "FT_Write", api->write) && lookUp(library, "FT_Read", api->read);
    if (!complete) {
        ::dlclose(library); // not D2XX after all; nothing of it is in use
        return false;
    }
    // A failed lookup leaves the slot null, which Ftd2xxLine::open() tests before calling it.
    lookUp(library, "FT_SetLatencyTimer", api->setLatencyTimer); // older libraries go on without it
    m_api = std::move(api);
    return true;
}

std::vector<std::string> Ftd2xxLineManager::listAddresses() {
    std::vector<std::string> addresses;
    if (!m_api)
        return addresses;
    for (const FtdiAdapter& adapter : enumerateFtdiAdapters(*m_api))
        addresses.push_back(kFtdiScheme + adapter.serial);
    return addresses;
}

std::unique_ptr<IoLine> Ftd2xxLineManager::create(const std::string& address) {
    return tryCreate(address).line;
}

LineTypeManager::Creation Ftd2xxLineManager::tryCreate(const std::string& address) {
    Creation result;
    // An address shorter than the prefix compares unequal rather than throwing. The empty failure
    // tells the caller that no reason is known here.
    if (!m_api || address.compare(0, kFtdiSchemeLength, kFtdiScheme) != 0)
        return result;
    auto line = std::make_unique<Ftd2xxLine>(m_api);
    if (!line->open(address.substr(kFtdiSchemeLength))) {
        result.failure = line->openFailure();
        return result;
    }
    result.line = std::move(line);
    return result;
}

} // namespace tolvekio
