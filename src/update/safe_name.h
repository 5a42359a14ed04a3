// Names from the version index come from the server; only a name that stays
// inside the location's local directory may reach the file system.
#ifndef UPD_UPDATE_SAFE_NAME_H
#define UPD_UPDATE_SAFE_NAME_H

namespace upd {

// True for a relative name made of non-empty components separated by single
// '/', none of them "." or "..", with no backslash and no control character
// (bytes below 0x20 and 0x7f).  Null and empty names are refused.
bool name_is_safe(const char *name);

}  // namespace upd

#endif
