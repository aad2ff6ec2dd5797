#pragma once
// Device id, FPGA image name, number of channels. No system type maps to it.

#include "settings/configurator.h"

class TolvekRInvariants : public Configurator {
public:
    void describeFields(QSharedPointer<DeviceSettingsScheme>& scheme) override;
    void registerChunks(QSharedPointer<DeviceSettings>& settings) override;
};
