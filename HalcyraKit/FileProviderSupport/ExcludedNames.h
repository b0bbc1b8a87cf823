#pragma once

// The names never synced moved to Support/, so that the streaming drive,
// which sits below this layer, asks the same predicate.
#include "Support/ExcludedNames.h"
