#pragma once
// Model 400: device id, FPGA image name, number of lines.

#include "settings/configurator.h"

class PelkorInvariant : public Configurator {
public:
    void describeFields(QSharedPointer<DeviceSettingsScheme>& scheme) override;
    void registerChunks(QSharedPointer<DeviceSettings>& settings) override;
};
