// What a check listed, and what a run then changed in the local tree.
#ifndef UPDCTL_CHANGES_H
#define UPDCTL_CHANGES_H

#include <cstdio>
#include <string>
#include <vector>

#include "session_setup.h"

namespace updctl {

struct PlannedChange {
    std::string display_name;  // relative to --local
    std::string local_path;
    char action = '+';  // '+' or '0' fetch, '-' remove
    bool existed_before = false;
};

struct ChangeCounts {
    int installed = 0;  // new files
    int replaced = 0;
    int removed = 0;
};

// The entries the last check listed, over all locations, in index order;
// `existed_before` is read from the local tree now.
std::vector<PlannedChange> planned_changes(const Session &session);

// The same for the location at `index` of the session alone.
std::vector<PlannedChange> location_changes(const Session &session, size_t index);

// "N files to fetch, M to remove".
std::string plan_summary(const std::vector<PlannedChange> &plan);

// Prints one line per change a successful run made and answers the counts.
ChangeCounts print_applied(FILE *out, const std::vector<PlannedChange> &plan);

// After a failed run: removals happen as they are met and are not undone.
// Prints them and answers their number.
int print_removed_before_failure(FILE *out, const std::vector<PlannedChange> &plan);

// "2 installed, 1 replaced, 1 removed".
std::string counts_text(const ChangeCounts &counts);

}  // namespace updctl

#endif
