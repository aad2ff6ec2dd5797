#pragma once
// Models 202, 203, 210: FPGA image name, Ethernet MAC address.

#include "settings/configurator.h"

class TolvekSInvariants : public Configurator {
public:
    void describeFields(QSharedPointer<DeviceSettingsScheme>& scheme) override;
    void registerChunks(QSharedPointer<DeviceSettings>& settings) override;
};
