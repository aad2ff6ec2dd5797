#pragma once
// All per-model configurators; DeviceContextFactory picks one from the system type. They share
// their chunk and field helpers in configurators.cpp.

#include "pelkorinvariant.h"
#include "tolvekqinvariants.h"
#include "tolvekrinvariants.h"
#include "tolveksinvariants.h"
