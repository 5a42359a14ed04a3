// The plan of a run and its report.
#include "changes.h"

#include <sys/stat.h>

namespace updctl {

namespace {

// lstat does not follow links, so a symbolic link, a directory and a missing name all answer
// false.
bool is_file(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// A snapshot: existed_before is only useful to print_applied() when the plan is made before the
// run touches the files.
std::vector<PlannedChange> planned_changes(const Session &session)
{
    std::vector<PlannedChange> plan;
    for (const ListedEntry &item : listed_entries(session)) {
        PlannedChange change;
        change.display_name = item.display_name;
        change.local_path = item.local_path;
        change.action = item.entry->action;
        change.existed_before = is_file(change.local_path);
        plan.push_back(change);
    }
    return plan;
}

std::vector<PlannedChange> location_changes(const Session &session, size_t index)
{
    std::vector<PlannedChange> plan;
    // Counts along the linked list to find the location; an index past its end gives an empty
    // plan.
    size_t at = 0;
    for (VerLocation *location = session.get()->locations; location; location = location->next, ++at) {
        if (at != index) continue;
        const std::string dir = location->local_dir ? location->local_dir : "";
        for (VerFileEntry *entry = location->files; entry; entry = entry->next) {
            if (!entry->name) continue;
            PlannedChange change;
            change.display_name = session.display_name(index, entry->name);
            // Joined without a separator, so local_dir has to bring its own trailing slash.
            change.local_path = dir + entry->name;
            change.action = entry->action;
            change.existed_before = is_file(change.local_path);
            plan.push_back(change);
        }
    }
    return plan;
}

std::string plan_summary(const std::vector<PlannedChange> &plan)
{
    int fetch = 0, remove = 0;
    // Only '-' is a removal; any other action counts as a fetch. One file to fetch and two to
    // remove give "1 file to fetch, 2 to remove".
    for (const PlannedChange &change : plan) (change.action == '-' ? remove : fetch)++;
    std::string text = std::to_string(fetch) + (fetch == 1 ? " file" : " files") + " to fetch";
    text += ", " + std::to_string(remove) + " to remove";
    return text;
}

// Trusts the plan and does not look at the disk, so it is meant for a run that succeeded. The
// words are padded to nine characters to keep the names in one column.
ChangeCounts print_applied(FILE *out, const std::vector<PlannedChange> &plan)
{
    ChangeCounts counts;
    for (const PlannedChange &change : plan) {
        const char *what;
        if (change.action == '-') {
            what = "removed  ";
            ++counts.removed;
        } else if (change.existed_before) {
            what = "replaced ";
            ++counts.replaced;
        } else {
            what = "installed";
            ++counts.installed;
        }
        std::fprintf(out, "%s %s\n", what, change.display_name.c_str());
    }
    return counts;
}

int print_removed_before_failure(FILE *out, const std::vector<PlannedChange> &plan)
{
    int removed = 0;
    for (const PlannedChange &change : plan) {
        // The plan does not say how far the run came, so the disk is asked again: a removal counts
        // when the file was there at planning and is gone now.
        if (change.action != '-' || !change.existed_before || is_file(change.local_path)) continue;
        std::fprintf(out, "removed   %s (before the failure; removals are not undone)\n", change.display_name.c_str());
        ++removed;
    }
    return removed;
}

std::string counts_text(const ChangeCounts &counts)
{
    return std::to_string(counts.installed) + " installed, " + std::to_string(counts.replaced) + " replaced, " +
           std::to_string(counts.removed) + " removed";
}

}  // namespace updctl
