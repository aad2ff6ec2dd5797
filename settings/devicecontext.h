#pragma once
// The model a bootloader task is talking to: its system type and its settings configurator.

#include "settings/configurator.h"

#include <cstdint>
#include <memory>

class DeviceContext {
public:
    DeviceContext(int32_t systemType, std::shared_ptr<Configurator> configurator)
        : m_systemType(systemType), m_configurator(std::move(configurator)) {}
    virtual ~DeviceContext() = default;

    int32_t systemType() const { return m_systemType; }
    std::shared_ptr<Configurator> configurator() const { return m_configurator; }

private:
    int32_t m_systemType;
    std::shared_ptr<Configurator> m_configurator;
};
