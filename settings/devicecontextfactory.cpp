/*
 * Chooses the settings configurator for a system type and wraps both in a new context, so that
 * callers need no knowledge of the model classes.
 */
#include "settings/devicecontextfactory.h"

#include "settings/configurators.h"

namespace {
constexpr int32_t kPelkorSystemType = 400;
constexpr int32_t kTolvekS202SystemType = 202;
constexpr int32_t kTolvekS203SystemType = 203;
constexpr int32_t kTolvekS210SystemType = 210;
constexpr int32_t kTolvekQSystemType = 18;
} // namespace

std::shared_ptr<DeviceContext> DeviceContextFactory::create(int32_t systemType) const {
    std::shared_ptr<Configurator> configurator;
    switch (systemType) {
    case kPelkorSystemType:
        configurator = std::make_shared<PelkorInvariant>();
        break;
    // These three types share one configurator class, yet the context keeps the number passed in,
    // so callers can still tell them apart.
    case kTolvekS202SystemType:
    case kTolvekS203SystemType:
    case kTolvekS210SystemType:
        configurator = std::make_shared<TolvekSInvariants>();
        break;
    case kTolvekQSystemType:
        configurator = std::make_shared<TolvekQInvariants>();
        break;
    default:
        // Returns before a context is built, so a non-empty result has a configurator.
        return {};
    }
    return std::make_shared<DeviceContext>(systemType, configurator);
}
