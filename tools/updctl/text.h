// Small text helpers: byte counts, visible names, time stamps.
#ifndef UPDCTL_TEXT_H
#define UPDCTL_TEXT_H

#include <cstdint>
#include <string>

namespace updctl {

// "512 B", "1.5 KiB", "2.0 MiB", ...
std::string format_bytes(double bytes);

// The name with every byte outside printable ASCII (and the backslash)
// written as \xNN, so control characters and odd bytes show in messages.
std::string visible(const std::string &name);

// The length of the "http://" or "https://" that `url` starts with, 0 for
// any other start.
size_t http_scheme_length(const std::string &url);

// A decimal number of 1 to 10 digits that fits 32 bits, nothing else.
bool parse_u32(const std::string &text, uint32_t &value);

// A decimal number of 1 to 20 digits that fits 64 bits, nothing else.
bool parse_u64(const std::string &text, uint64_t &value);

// "2026-12-22T17:30:00Z" for seconds since the epoch.
std::string utc_timestamp(uint32_t seconds);

}  // namespace updctl

#endif
