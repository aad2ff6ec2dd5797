#pragma once
// Model 18: device id, Ethernet MAC address.

#include "settings/configurator.h"

class TolvekQInvariants : public Configurator {
public:
    void describeFields(QSharedPointer<DeviceSettingsScheme>& scheme) override;
    void registerChunks(QSharedPointer<DeviceSettings>& settings) override;
};
