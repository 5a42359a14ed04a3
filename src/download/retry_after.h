// The Retry-After field of a response (RFC 9110, 10.2.3): delay-seconds, or
// an HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime).
#ifndef UPD_DOWNLOAD_RETRY_AFTER_H
#define UPD_DOWNLOAD_RETRY_AFTER_H

#include <stddef.h>
#include <stdint.h>

namespace upd {

// The longest value looked at; a longer one is no Retry-After.
const size_t kMaxRetryAfterText = 64;
// The longest wait handed out: a day.
const int64_t kMaxRetryAfterSeconds = 86400;

// Seconds since the epoch of an HTTP-date (GMT), text[0, length) with no
// blanks around it; false for anything else.  A two-digit RFC 850 year
// is taken within fifty years of now_year's century.
bool parse_http_date(const char *text, size_t length, int now_year, int64_t *seconds);

// The wait that a Retry-After value asks for, read at the time now (seconds
// since the epoch): delay-seconds, or the date less now, each clamped to 0
// .. kMaxRetryAfterSeconds.  Blanks around the value are ignored; false
// when it is neither form or longer than kMaxRetryAfterText.
bool parse_retry_after(const char *text, size_t length, int64_t now, int64_t *seconds);

}  // namespace upd

#endif
