// The settings stream with each model's chunk kinds. Input: a model selector (u8), then the stream.
// A stream that parses must serialise, and that serialisation must parse again to the same bytes.

#include "fuzz/fuzzinput.h"

#include "settings/devicecontextfactory.h"
#include "settings/devicesettings.h"

#include <cstdlib>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    static const int32_t kModels[] = {400, 202, 203, 210, 18, 0};
    fuzz::FuzzInput input(data, size);
    const int32_t model = kModels[input.u8() % (sizeof kModels / sizeof kModels[0])];
    const std::vector<uint8_t> stream = input.rest();

    auto settings = QSharedPointer<DeviceSettings>::create();
    if (std::shared_ptr<DeviceContext> context = DeviceContextFactory().create(model))
        context->configurator()->registerChunks(settings);
    try {
        settings->parse(stream);
    } catch (const std::runtime_error&) {
        return 0; // a damaged stream: DeviceSettingsException, InvalidChecksum or StreamEndException
    }
    const std::vector<uint8_t> once = settings->serialize(false);
    auto again = QSharedPointer<DeviceSettings>::create();
    if (std::shared_ptr<DeviceContext> context = DeviceContextFactory().create(model))
        context->configurator()->registerChunks(again);
    try {
        again->parse(once);
    } catch (const std::exception&) {
        std::abort(); // what the tool writes back to a unit it must be able to read
    }
    if (again->serialize(false) != once)
        std::abort();
    return 0;
}
