#pragma once
// The few calls of FTDI's D2XX library that the FTDI line uses, declared here from the vendor's
// published programming interface (no vendor header is needed to build), and the enumeration of
// the maker's adapters built on them.

#include "log/product.h"
#include <cstdint>
#include <string>
#include <vector>

namespace tolvekio {

// D2XX's own types on Linux: 32-bit DWORD and status words, an opaque handle.
using FtHandle = void*;
using FtStatus = uint32_t;
using FtDword = uint32_t;

constexpr FtStatus kFtOk = 0;
constexpr FtDword kFtPurgeRx = 1;
constexpr FtDword kFtPurgeTx = 2;

// One entry of FT_GetDeviceInfoList.
struct FtDeviceListInfoNode {
    FtDword flags;
    FtDword type;
    FtDword id;
    FtDword locationId;
    char serialNumber[16];
    char description[64];
    FtHandle handle;
};

extern "C" {
using FtOpenFn = FtStatus (*)(int deviceIndex, FtHandle* handle);
using FtCloseFn = FtStatus (*)(FtHandle handle);
using FtGetQueueStatusFn = FtStatus (*)(FtHandle handle, FtDword* receivedBytes);
using FtPurgeFn = FtStatus (*)(FtHandle handle, FtDword mask);
using FtSetTimeoutsFn = FtStatus (*)(FtHandle handle, FtDword readTimeoutMs, FtDword writeTimeoutMs);
using FtCreateDeviceInfoListFn = FtStatus (*)(FtDword* deviceCount);
using FtGetDeviceInfoListFn = FtStatus (*)(FtDeviceListInfoNode* nodes, FtDword* deviceCount);
using FtWriteFn = FtStatus (*)(FtHandle handle, void* bytes, FtDword length, FtDword* written);
using FtReadFn = FtStatus (*)(FtHandle handle, void* buffer, FtDword capacity, FtDword* read);
using FtSetLatencyTimerFn = FtStatus (*)(FtHandle handle, uint8_t timerMs);
}

// The nine entry points, in the order they are looked up, and one that a library may lack. Filled
// once by the type manager and shared, read-only, by every line it creates.
struct D2xxEntryPoints {
    FtOpenFn open = nullptr;
    FtCloseFn close = nullptr;
    FtGetQueueStatusFn getQueueStatus = nullptr;
    FtPurgeFn purge = nullptr;
    FtSetTimeoutsFn setTimeouts = nullptr;
    FtCreateDeviceInfoListFn createDeviceInfoList = nullptr;
    FtGetDeviceInfoListFn getDeviceInfoList = nullptr;
    FtWriteFn write = nullptr;
    FtReadFn read = nullptr;
    // Optional: null where the library lacks it (the adapter then keeps its own latency timer).
    FtSetLatencyTimerFn setLatencyTimer = nullptr;
};

// The two letters every serial number of the maker's adapters begins with; the serial ends in "A".
constexpr const char* kFtdiAdapterPrefix = product::kFtdiAdapterPrefix;

// One of the maker's adapters as D2XX lists it now.
struct FtdiAdapter {
    uint64_t index = 0; // position in the D2XX device information list, the argument of FT_Open
    std::string description;
    std::string serial;
};

// The maker's adapters attached now, in D2XX's list order; adapters of other makers are left out.
// Empty when D2XX cannot build or fetch its list.
std::vector<FtdiAdapter> enumerateFtdiAdapters(const D2xxEntryPoints& api);

// Whether `serial` names one of the maker's adapters: the prefix, at least two characters, a final "A".
bool isMakersAdapterSerial(const std::string& serial);

} // namespace tolvekio
