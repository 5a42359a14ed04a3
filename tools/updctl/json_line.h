// --json output: one JSON object per line per event, e.g.
//     {"event":"fetched","time":"2026-12-25T10:00:00Z","file":"bin/app","bytes":5120,"seconds":0.25}
// Strings are the bytes given, escaped for JSON; valid UTF-8 passes as it
// is, control characters and quotes are escaped, and each byte that is not
// part of valid UTF-8 becomes U+FFFD, so that every line parses.
#ifndef UPDCTL_JSON_LINE_H
#define UPDCTL_JSON_LINE_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace updctl {

class JsonLine {
public:
    // Starts the object with "event" and "time" (now, UTC, ISO 8601).
    explicit JsonLine(const char *event);

    JsonLine &str(const char *key, const std::string &value);
    JsonLine &num(const char *key, int64_t value);
    JsonLine &real(const char *key, double value);  // finite; printed with up to 3 decimals
    JsonLine &flag(const char *key, bool value);

    // The object as one line, without the newline.
    std::string text() const;
    // Writes text() and a newline to `out` and flushes it.
    void print(FILE *out) const;

private:
    std::string m_text;
};

// `bytes` as a quoted JSON string (rules above).
std::string json_string(const std::string &bytes);

}  // namespace updctl

#endif
