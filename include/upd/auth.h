/*
 * libupd - HTTP authentication.
 *
 * CAuthenticate produces the values of the Basic and NTLM authorization
 * headers from borrowed credentials (null counts as the empty string) and
 * takes in the NTLM challenge.  Every token is NUL-terminated Base64 without
 * a line break.  Output buffers come with their capacity: an operation whose
 * result would not fit answers -1 and writes nothing past the capacity.
 *
 * CBase64 and CNtlmIsa are the layers beneath it; the free functions compute
 * the NTLM version 1 hashes and responses (MD4 and DES from libcrypto).
 */
#ifndef UPD_AUTH_H
#define UPD_AUTH_H

#include <stdint.h>

#include "upd/export.h"

/* libcrypto's DES key schedule (DES_key_schedule); opaque here. */
struct DES_ks;

UPD_EXTERN_C_BEGIN

UPD_EXPORT int setuplanmanager(const char *password, unsigned char lm_password[14]);
UPD_EXPORT int createlanmanagerhpass(const unsigned char lm_password[14], unsigned char lm_hash[21]);
UPD_EXPORT int createnthpass(const char *password, unsigned char nt_hash[21]);
UPD_EXPORT void calc_resp(const unsigned char hash[21], const unsigned char challenge[8],
                          unsigned char response[24]);
UPD_EXPORT void setup_des_key(const unsigned char key[7], struct DES_ks *schedule);
UPD_EXPORT int convert_to_unicode(const char *text, unsigned short *wide);
UPD_EXPORT int unic_strlen(const unsigned short *wide);

UPD_EXTERN_C_END

#ifdef __cplusplus

/* Base64 of RFC 4648; encoding closes its single line with "\r\n". */
class UPD_EXPORT CBase64 {
public:
    CBase64();
    virtual ~CBase64();
    virtual int Decode(const char *text, int length, unsigned char *output);
    virtual int Encode(const unsigned char *input, int count, char *output);
    virtual int GetMLL();
    unsigned int read_bits(int wanted, int *delivered, int *position);
    void write_bits(unsigned int value, int width, unsigned char *output, int *written);

    int m_nInputLength;
    int m_nBitCount;
    unsigned int m_nBitBuffer;
    const unsigned char *m_sInput;

    static const char *const m_sBase64Alphabet;
    static const int m_nMask[9];
};

/* NTLM version 1 messages; holds the challenge between the legs. */
class UPD_EXPORT CNtlmIsa {
public:
    CNtlmIsa();
    virtual ~CNtlmIsa();
    int create_type1msg(char *output);
    int read_type2msg(const char *token, int length);
    int create_type3msg(char *output, const unsigned short *domain, const unsigned short *user,
                        const char *password);

    unsigned char m_Challenge[8];
};

class UPD_EXPORT CAuthenticate {
public:
    CAuthenticate(const char *user, const char *password, const char *domain);
    virtual ~CAuthenticate();
    int GetBasicAuth(char *output, int capacity);
    int GetNtlmIsaSendMsg1(char *output, int capacity);
    int ReadNtlmIsaRecvMsg2(const char *token, int length);
    int GetNtlmIsaSendMsg3(char *output, int capacity);

    const char *m_sUser;
    const char *m_sPassword;
    const char *m_sDomain;
    CNtlmIsa *m_pNtlmIsa;
};

#endif

#endif
