// Redirects: not yet built.
#include "download/redirect.h"

namespace upd {

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void note_location(CDownloadManager *, const char *, const ResponseHeader &) {}

DlCode resolve_redirect(const char *, const char *, std::string *)
{
    return DlCode::kRedirectRefused;
}

}  // namespace upd
