// Bounds of the NTLM code.  Input beyond them is refused, never truncated.
#ifndef UPD_AUTH_NTLM_LIMITS_H
#define UPD_AUTH_NTLM_LIMITS_H

#include <stddef.h>

namespace upd {

// Characters of a type-2 token (its decode buffer has 1000 bytes).
constexpr size_t kNtlmMaxType2Token = 999;
// Bytes of a password for the NT hash (widened into 1000 bytes).
constexpr size_t kNtlmMaxPassword = 500;
// Bytes of the local host name (queried into 512 bytes).
constexpr size_t kNtlmMaxHostName = 511;
// Fixed part of a type-3 message: header, LM and NT responses.
constexpr size_t kNtlmType3Fixed = 112;
// Bytes of the widened domain, user and host names together.
constexpr size_t kNtlmMaxNameBytes = 1952;
constexpr size_t kNtlmType3MaxMessage = kNtlmType3Fixed + kNtlmMaxNameBytes;
// Output bytes that CNtlmIsa::create_type3msg may touch: the encoder
// clears twice the message length before it writes the shorter Base64 text.
constexpr size_t kNtlmType3OutputSize = 2 * kNtlmType3MaxMessage;

}  // namespace upd

#endif
