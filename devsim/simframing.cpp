#include "simframing.h"
