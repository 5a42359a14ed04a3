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
 *
 * Rules:
 *  - Memory: nothing is handed out on the heap.  CAuthenticate keeps the
 *    credential pointers it is given (they must outlive it) and copies
 *    nothing; working buffers that held credentials are cleared after use.
 *  - Errors: 0 for success and -1 for a refusal, unless a function says
 *    otherwise; a refused operation writes nothing.  Null pointers are
 *    tolerated (refusal, or nothing done).
 *  - Buffers: CAuthenticate checks the capacity it is given.  The layers
 *    beneath do not: their callers size the output as each says, and
 *    CBase64::Encode and CNtlmIsa::create_type3msg clear more than they
 *    write.
 *  - Threads: one object per thread at a time; the free functions may run
 *    on any thread.  create_type3msg prints "exit!" on standard output when
 *    the local host name cannot be read (and sends an empty one).
 *  - Only NTLM version 1, LM response included, and only the one challenge
 *    layout that CNtlmIsa::read_type2msg describes.
 */
#ifndef UPD_AUTH_H
#define UPD_AUTH_H

#include <stdint.h>

#include "upd/export.h"

/* libcrypto's DES key schedule (DES_key_schedule); opaque here. */
struct DES_ks;

UPD_EXTERN_C_BEGIN

/* First 14 password bytes through toupper (the host's locale), zero-filled. */
UPD_EXPORT int setuplanmanager(const char *password, unsigned char lm_password[14]);
/* DES of "KGS!@#$%" under both halves; bytes 16 to 20 zero. */
UPD_EXPORT int createlanmanagerhpass(const unsigned char lm_password[14], unsigned char lm_hash[21]);
/* MD4 of the widened password, bytes 16 to 20 zero; -1 (nothing written)
 * for a password over 500 bytes.  A null password is the empty one. */
UPD_EXPORT int createnthpass(const char *password, unsigned char nt_hash[21]);
/* Three DES blocks of the challenge under the 7-byte thirds of hash. */
UPD_EXPORT void calc_resp(const unsigned char hash[21], const unsigned char challenge[8], unsigned char response[24]);
/* Spreads 56 key bits over 8 odd-parity bytes; schedule without checks. */
UPD_EXPORT void setup_des_key(const unsigned char key[7], struct DES_ks *schedule);
/* wide holds strlen(text) + 1 units; each byte becomes the unit of its value. */
UPD_EXPORT int convert_to_unicode(const char *text, unsigned short *wide);
/* Units before the zero unit; 0 for null. */
UPD_EXPORT int unic_strlen(const unsigned short *wide);

UPD_EXTERN_C_END

#ifdef __cplusplus

/* Base64 of RFC 4648; encoding closes its single line with "\r\n". */
class UPD_EXPORT CBase64 {
public:
    CBase64();
    virtual ~CBase64();
    /* Reads text up to its NUL or length characters (when length >= 0),
     * whichever is first; clears that many bytes plus one of output, which
     * must hold them.  Skips CR, LF and '='; stops with 0 at any other
     * character outside the alphabet.  A text over 1999 characters answers 0
     * and nothing is written. */
    virtual int Decode(const char *text, int length, unsigned char *output);
    /* One line closed by "\r\n" and a NUL; answers its length.  Clears
     * 2 * count bytes first: output holds max(2 * count, 4 * ceil(count / 3)
     * + 3) bytes.  0 and nothing written for a null pointer or count < 0. */
    virtual int Encode(const unsigned char *input, int count, char *output);
    /* 57: the input bytes of one 76-character line. */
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
    /* Writes the fixed 44-character token and its NUL (45 bytes). */
    int create_type1msg(char *output);
    /* 0 and the challenge kept, or -1 and nothing changed; a token (or a
     * length) over 999 characters is refused.  Only a challenge with the
     * flags 0xA0818205 and its target name at offset 48 is taken: many
     * servers send another layout, which is refused. */
    int read_type2msg(const char *token, int length);
    /* Base64 of the authenticate message closed by "\r\n"; output holds
     * 4128 bytes.  -1 and nothing written for a password over 500 bytes, a
     * host name over 511 or domain, user and host over 1952 bytes widened. */
    int create_type3msg(char *output, const unsigned short *domain, const unsigned short *user, const char *password);

    /* Zero until a challenge message is accepted. */
    unsigned char m_Challenge[8];
};

/* The values after "Basic " and "NTLM " in an authorization header: each
 * operation writes a NUL-terminated token without "\r\n" when it fits
 * capacity bytes with its NUL, and answers 0; else -1, output untouched. */
class UPD_EXPORT CAuthenticate {
public:
    /* Borrows the three strings; null counts as "". */
    CAuthenticate(const char *user, const char *password, const char *domain);
    virtual ~CAuthenticate();
    /* Base64 of user ":" password (at most 999 bytes together). */
    int GetBasicAuth(char *output, int capacity);
    /* The negotiate token (44 characters); starts the NTLM state. */
    int GetNtlmIsaSendMsg1(char *output, int capacity);
    /* token is NUL-terminated; 0 accepted, -1 rejected (state kept). */
    int ReadNtlmIsaRecvMsg2(const char *token, int length);
    /* -1 before any NTLM operation; also -1 when the names or the password
     * exceed the message's limits (see CNtlmIsa::create_type3msg). */
    int GetNtlmIsaSendMsg3(char *output, int capacity);

    const char *m_sUser;
    const char *m_sPassword;
    const char *m_sDomain;
    CNtlmIsa *m_pNtlmIsa;
};

#endif

#endif
