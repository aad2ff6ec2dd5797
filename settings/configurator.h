#pragma once
// Knows one device model's settings: which chunk kinds its invariants stream holds and how its
// fields are described. Stateless; the concrete models are in configurators.h.

#include "settings/devicesettings.h"
#include "settings/devicesettingsscheme.h"

#include <QSharedPointer>

class Configurator {
public:
    virtual ~Configurator() = default;

    // Empties `scheme`, then appends the model's fields in order.
    virtual void describeFields(QSharedPointer<DeviceSettingsScheme>& scheme) = 0;

    // Appends the model's chunk kinds to `settings` in serialization order; does not empty the
    // container's list first, so a second call registers every kind twice.
    virtual void registerChunks(QSharedPointer<DeviceSettings>& settings) = 0;
};
