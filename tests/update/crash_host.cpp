// A host process for the crash-safety test: one check and, when it lists
// work, one run.  Usage: update_crash_host REMOTE_BASE LOCAL_DIR/
// Exits with the update result code of the last call made.
#include <stdio.h>

#include "upd/upd.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s REMOTE_BASE LOCAL_DIR/\n", argv[0]);
        return 100;
    }
    UpdSession *session = UpdInit();
    if (!session) return 101;
    UpdSet(session, UPD_OPT_REMOTE_BASE, argv[1]);
    UpdSet(session, UPD_OPT_LOCAL_DIR, argv[2]);
    UpdSet(session, UPD_OPT_LOCATION, "tree");
    int result = UpdCheck(session);
    if (result == UPD_OK) result = UpdRun(session);
    UpdUninit(session);
    resolv_uninit();
    return result;
}
