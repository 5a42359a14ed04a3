// Work files of a run and their record.
#include "update/work_files.h"

namespace upd {

void clean_work_files(const char *local_dir)
{
    (void)local_dir;
}

}  // namespace upd
