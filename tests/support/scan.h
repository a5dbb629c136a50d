// The two phases of a run, taken apart, so that a test can change the folder
// between them as another program might.
#pragma once

#include "run/rename_plan.h"

// The scan phase in the working directory; an empty plan where the listing
// cannot start.
RenamePlan ScanWorkingDirectory();
