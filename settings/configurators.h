#pragma once
// All per-model configurators; DeviceContextFactory picks one from the system type. They share
// their chunk and field helpers in configurators.cpp.

#include "settings/pelkorinvariant.h"
#include "settings/tolvekqinvariants.h"
#include "settings/tolvekrinvariants.h"
#include "settings/tolveksinvariants.h"

class DeviceSettings;
// Registers the "fpga_filename" text chunk (tag "FPGA", version 1) with `settings`: what every model
// with an FPGA keeps, and what a remote upgrade sends along.
void addFpgaFilenameChunk(DeviceSettings& settings);
