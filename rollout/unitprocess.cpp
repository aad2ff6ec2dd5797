#include "rollout/unitprocess.h"

#include <unistd.h>

namespace {

// Runs in the child between fork and exec.
void ownProcessGroup() {
    ::setpgid(0, 0);
}

} // namespace

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
UnitProcess::UnitProcess() {
    setChildProcessModifier(ownProcessGroup);
}
#else
UnitProcess::UnitProcess() = default;

void UnitProcess::setupChildProcess() {
    ownProcessGroup();
}
#endif
