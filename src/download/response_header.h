// Reading the header block of one HTTP response: where it ends, the status,
// the fields that delimit the body, the Content-Range of a partial answer,
// the authentication schemes a challenge offers, the NTLM type-2 token, the
// Location of a redirect and the Retry-After of a refusal.
// Field names are matched without regard to case and only inside the block;
// nothing here looks at body bytes that arrived with the header.
#ifndef UPD_RESPONSE_HEADER_H
#define UPD_RESPONSE_HEADER_H

namespace upd {

// Offset just past the end of the header block within data[0, length):
// after the first "\r\n\r\n", or, when there is none, after the first
// "\r\r"; 0 while neither has arrived.
int find_header_end(const char *data, int length);

enum BodyFraming {
    kFramingNone,     // no length and not chunked, or a coding other than chunked last
    kFramingLength,   // Content-Length
    kFramingChunked,  // Transfer-Encoding ending in chunked
    kFramingInvalid   // a malformed or contradictory Content-Length
};

struct ResponseHeader {
    int status;  // 100..999, or -1 when the status line cannot be read
    BodyFraming framing;
    long long content_length;  // with kFramingLength: 0 to 10^18 - 1, files of 2 GiB and more included
    // A Transfer-Encoding whose last coding is not chunked: the body runs
    // to the close, whatever Content-Length says (RFC 9112, 6.3).
    bool close_delimited;
    bool has_content_range;    // a Content-Range field is present
    bool content_range_valid;  // "bytes FIRST-LAST/(TOTAL|*)" with FIRST <= LAST
    long long range_first;     // these three -1 unless valid; range_total
    long long range_last;      // also -1 for "*"
    long long range_total;
    bool offers_basic;  // in the challenge fields asked for
    bool offers_ntlm;
    int ntlm_token_offset;  // of the first "NTLM <token>" challenge; -1 when none
    int ntlm_token_length;
    int location_offset;  // of the first Location value, blanks around it left out; -1 when none
    int location_length;
    int retry_after_offset;  // of the first Retry-After value, the same way; -1 when none
    int retry_after_length;
    // Persistence (RFC 9112, 9.3): HTTP/1.1 or later keeps the connection
    // open unless a Connection (or a proxy's Proxy-Connection) field lists
    // "close"; HTTP/1.0 only when one lists "keep-alive".
    bool http11;
    bool connection_close;
    bool connection_keep_alive;
};

// The connection may carry another request once this response's body has
// been read to its framed end.
inline bool keeps_connection(const ResponseHeader &header)
{
    if (header.connection_close) return false;
    return header.http11 || header.connection_keep_alive;
}

// Parses block[0, length) (the header block, its final empty line included).
// challenge_field names the field whose offers are collected
// ("WWW-Authenticate" or "Proxy-Authenticate"); null collects none.
void parse_response_header(const char *block, int length, const char *challenge_field, ResponseHeader *header);

}  // namespace upd

#endif
