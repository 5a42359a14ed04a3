// Layout of the NTLM type-3 (authenticate) message and the query of the
// local host name that it carries.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "auth/ntlm_limits.h"
#include "auth/ntlm_type3.h"
#include "upd/auth.h"

namespace upd {

namespace {

// put32 sends this lowest byte first, as 05 82 80 A0.
const uint32_t kType3Flags = 0xA0808205u;

void put16(unsigned char *at, size_t value)
{
    at[0] = static_cast<unsigned char>(value & 0xFF);
    at[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

void put32(unsigned char *at, size_t value)
{
    put16(at, value & 0xFFFF);
    put16(at + 2, (value >> 16) & 0xFFFF);
}

// Security buffer: length, space (the same), offset.
void put_buffer(unsigned char *at, size_t length, size_t offset)
{
    // The length fields have 16 bits; the largest value passed is bounded by kNtlmMaxNameBytes, so
    // nothing is cut off.
    put16(at, length);
    put16(at + 2, length);
    put32(at + 4, offset);
}

// Units before the zero unit, counting no further than limit + 1.
size_t bounded_units(const unsigned short *wide, size_t limit)
{
    // A result of limit + 1 means "too long" and is not a usable length. A null name counts as
    // empty, so put_wide never reads through it.
    size_t n = 0;
    if (wide == nullptr) return 0;
    while (n <= limit && wide[n] != 0) n++;
    return n;
}

void put_wide(unsigned char *at, const unsigned short *wide, size_t units)
{
    for (size_t i = 0; i < units; i++) put16(at + 2 * i, wide[i]);
}

}  // namespace

int ntlm_type3_layout(unsigned char *message, const unsigned short *domain, const unsigned short *user,
                      const char *host, const char *password, const unsigned char challenge[8])
{
    if (message == nullptr || challenge == nullptr) return -1;
    if (host == nullptr) host = "";
    if (password == nullptr) password = "";
    const size_t host_length = strnlen(host, kNtlmMaxHostName + 1);
    if (host_length > kNtlmMaxHostName) return -1;
    if (strnlen(password, kNtlmMaxPassword + 1) > kNtlmMaxPassword) return -1;

    const size_t name_units = kNtlmMaxNameBytes / 2;
    const size_t domain_units = bounded_units(domain, name_units);
    const size_t user_units = bounded_units(user, name_units);
    const size_t d = 2 * domain_units;
    const size_t u = 2 * user_units;
    const size_t h = 2 * host_length;
    // The counts are capped at 977 units each, so the sum cannot wrap. The three names share the
    // 1952 bytes: one name of 976 units fits only if the other two are empty.
    if (domain_units > name_units || user_units > name_units || d + u + h > kNtlmMaxNameBytes) return -1;

    unsigned short wide_host[kNtlmMaxHostName + 1];
    // The conversion takes no buffer size. The host length check above is what keeps 511 units and
    // the closing zero inside wide_host.
    convert_to_unicode(host, wide_host);

    unsigned char lm_password[14];
    unsigned char lm_hash[21];
    unsigned char nt_hash[21];
    setuplanmanager(password, lm_password);
    createlanmanagerhpass(lm_password, lm_hash);
    // This is the last refusal, and message is still untouched here; a new check that can fail
    // belongs above the first write to keep that promise.
    if (createnthpass(password, nt_hash) != 0) return -1;

    const size_t names = d + u + h;
    const size_t length = kNtlmType3Fixed + names;
    memset(message, 0, 64);
    memcpy(message, "NTLMSSP", 8);
    put32(message + 8, 3);
    // The names start at byte 64 and the two 24-byte responses follow them. With names of 3, 3 and
    // 2 units, d is 6, u is 6 and h is 4, so names is 16: the LM response starts at 80, the NT
    // response at 104, and the length is 128.
    put_buffer(message + 12, 24, 64 + names);
    put_buffer(message + 20, 24, 88 + names);
    put_buffer(message + 28, d, 64);
    put_buffer(message + 36, u, 64 + d);
    put_buffer(message + 44, h, 64 + d + u);
    // An empty buffer still gets an offset, here the end of the message.
    put_buffer(message + 52, 0, length);
    put32(message + 60, kType3Flags);
    put_wide(message + 64, domain, domain_units);
    put_wide(message + 64 + d, user, user_units);
    put_wide(message + 64 + d + u, wide_host, host_length);
    calc_resp(lm_hash, challenge, message + 64 + names);
    calc_resp(nt_hash, challenge, message + 88 + names);
    return static_cast<int>(length);
}

int ntlm_host_name(char *name, size_t size, HostNameQuery query)
{
    if (name == nullptr || size == 0) return -1;
    memset(name, 0, size);
    // Cleared first so that an ENAMETOOLONG left by some earlier call is not taken for this
    // query's failure. A null query leaves it 0 and so ends with the empty name.
    errno = 0;
    if (query == nullptr || query(name, size) != 0) {
        if (errno == ENAMETOOLONG) {
            memset(name, 0, size);
            return -1;
        }
        memset(name, 0, size);
        fputs("exit!", stdout);
        fflush(stdout);
        return 0;
    }
    // An unterminated name was cut short to fit the buffer.
    if (memchr(name, '\0', size) == nullptr) {
        // The buffer was zeroed before the query, so a missing zero means that all size bytes were
        // overwritten.
        memset(name, 0, size);
        return -1;
    }
    return 0;
}

}  // namespace upd
