// The two phases of a run, taken apart, so that a test can change the folder
// between them as another program might.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "run/rename_plan.h"

// The scan phase in the working directory; an empty plan where the listing
// cannot start.
RenamePlan ScanWorkingDirectory();

// Builds a plan of (old name, new name) pairs, in their order, and carries
// it out in `folder`.
void ApplyRenamesIn(const std::string& folder,
                    const std::vector<std::pair<std::string, std::string>>& renames);
