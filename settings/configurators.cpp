/*
 * Gives each of four device models a list of field descriptions and a list of chunk objects, both
 * built from small helpers so that what models share is written once. describeFields() replaces
 * the scheme's content, while registerChunks() adds to what the settings hold. The two lists of a
 * model cover the same values in the same order and belong together: a field key such as
 * "lines_number" is also the name given to its chunk.
 */
#include "settings/configurators.h"

#include "settings/ethernetmacchunk.h"
#include "settings/genericstringchunk.h"
#include "settings/genericuint32chunk.h"

namespace {

// The first character is in the lowest byte: in "LINN" the 0x4C of 'L' ends the constant, so a
// little-endian write puts the letters in reading order.
constexpr uint32_t kDeviceIdTag = 0x20204449;       // "ID  "
constexpr uint32_t kFpgaFilenameTag = 0x41475046;   // "FPGA"
constexpr uint32_t kLinesNumberTag = 0x4E4E494C;    // "LINN"
constexpr uint32_t kChannelsNumberTag = 0x4E4E4843; // "CHNN"
constexpr uint32_t kGenericChunkVersion = 1;

void addDeviceId(DeviceSettings& s) {
    s.addChunk(QSharedPointer<GenericUint32Chunk>::create(QStringLiteral("device_id"), kDeviceIdTag, kGenericChunkVersion));
}
void addFpgaFilename(DeviceSettings& s) {
    addFpgaFilenameChunk(s);
}
void addLinesNumber(DeviceSettings& s) {
    s.addChunk(QSharedPointer<GenericUint32Chunk>::create(QStringLiteral("lines_number"), kLinesNumberTag, kGenericChunkVersion));
}
void addChannelsNumber(DeviceSettings& s) {
    s.addChunk(QSharedPointer<GenericUint32Chunk>::create(QStringLiteral("channels_number"), kChannelsNumberTag, kGenericChunkVersion));
}
void addEthernetMac(DeviceSettings& s) {
    s.addChunk(QSharedPointer<EthernetMacChunk>::create());
}

void addField(DeviceSettingsScheme& scheme, const char* key, const char* label, const char* type) {
    scheme.addField(
        SettingsField{QString::fromLatin1(key), QString::fromLatin1(label), QString::fromLatin1(type), 1});
}
void deviceIdField(DeviceSettingsScheme& s) {
    addField(s, "device_id", "Device ID", "hex32");
}
void fpgaFilenameField(DeviceSettingsScheme& s) {
    addField(s, "fpga_filename", "FPGA filename", "string");
}
void ethernetMacField(DeviceSettingsScheme& s) {
    addField(s, "ethernet/mac", "Ethernet MAC", "byte:6");
}

} // namespace

// Stands outside the unnamed namespace, so other source files can link to it, while the tag and
// version it uses stay local.
void addFpgaFilenameChunk(DeviceSettings& s) {
    s.addChunk(QSharedPointer<GenericStringChunk>::create(QStringLiteral("fpga_filename"), kFpgaFilenameTag,
                                                          kGenericChunkVersion));
}

void PelkorInvariant::describeFields(QSharedPointer<DeviceSettingsScheme>& scheme) {
    // Clearing first makes a repeated call give the same three fields instead of six. The pointer
    // must not be null.
    scheme->clear();
    deviceIdField(*scheme);
    fpgaFilenameField(*scheme);
    addField(*scheme, "lines_number", "Lines", "int:1:8");
}

void PelkorInvariant::registerChunks(QSharedPointer<DeviceSettings>& settings) {
    // The order of these calls is the order in the stream, so swapping two of them changes its
    // layout.
    addDeviceId(*settings);
    addFpgaFilename(*settings);
    addLinesNumber(*settings);
}

void TolvekRInvariants::describeFields(QSharedPointer<DeviceSettingsScheme>& scheme) {
    scheme->clear();
    deviceIdField(*scheme);
    fpgaFilenameField(*scheme);
    addField(*scheme, "channels_number", "Channels", "int:1:6");
}

void TolvekRInvariants::registerChunks(QSharedPointer<DeviceSettings>& settings) {
    addDeviceId(*settings);
    addFpgaFilename(*settings);
    addChannelsNumber(*settings);
}

// This model has no device ID: both its lists start with the FPGA filename.
void TolvekSInvariants::describeFields(QSharedPointer<DeviceSettingsScheme>& scheme) {
    scheme->clear();
    fpgaFilenameField(*scheme);
    ethernetMacField(*scheme);
}

void TolvekSInvariants::registerChunks(QSharedPointer<DeviceSettings>& settings) {
    addFpgaFilename(*settings);
    addEthernetMac(*settings);
}

// Unlike the other three, this model has no FPGA filename.
void TolvekQInvariants::describeFields(QSharedPointer<DeviceSettingsScheme>& scheme) {
    scheme->clear();
    deviceIdField(*scheme);
    ethernetMacField(*scheme);
}

void TolvekQInvariants::registerChunks(QSharedPointer<DeviceSettings>& settings) {
    addDeviceId(*settings);
    addEthernetMac(*settings);
}
