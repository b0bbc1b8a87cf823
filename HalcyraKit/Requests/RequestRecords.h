#pragma once

// The records of file requests are records of the service interface and live
// with the others in API/; this name stays for code that includes it here.
#include "API/RequestRecords.h"
