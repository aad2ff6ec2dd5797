#pragma once
// All per-model configurators; DeviceContextFactory picks one from the system type. They share
// their chunk and field helpers in configurators.cpp.

#include "settings/pelkorinvariant.h"
#include "settings/tolvekqinvariants.h"
#include "settings/tolvekrinvariants.h"
#include "settings/tolveksinvariants.h"
