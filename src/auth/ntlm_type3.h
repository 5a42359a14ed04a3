// Internal seams of the type-3 message: the layout from explicit names and
// challenge, and the query of the local host name.
#ifndef UPD_AUTH_NTLM_TYPE3_H
#define UPD_AUTH_NTLM_TYPE3_H

#include <stddef.h>

namespace upd {

// Lays out the type-3 message for the wide domain and user, the host name
// (bytes, widened here), the password and the challenge into message, which
// holds kNtlmType3MaxMessage bytes.  Answers the message length, or -1 with
// nothing written when the password, the host name or the names together
// exceed their limits (ntlm_limits.h).
int ntlm_type3_layout(unsigned char *message, const unsigned short *domain, const unsigned short *user,
                      const char *host, const char *password, const unsigned char challenge[8]);

typedef int (*HostNameQuery)(char *name, size_t size);

// Fills name (size bytes, at least 1) with the local host name from query.
// When the query fails, prints "exit!" to standard output and leaves the
// empty name (answer 0); a name too long for the buffer answers -1.
int ntlm_host_name(char *name, size_t size, HostNameQuery query);

}  // namespace upd

#endif
