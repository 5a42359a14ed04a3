// updctl's --json output as Python's json module reads it.
#ifndef TOOLTEST_JSON_EVENTS_H
#define TOOLTEST_JSON_EVENTS_H

#include <string>
#include <vector>

#include "support/servers.h"

namespace tooltest {

// Reads `out` with Python's json module, one object per line, and answers
// one line per event: the event name, then each other key (but "time",
// which must be an ISO 8601 UTC time) as key=JSON value, keys sorted.  A
// line that does not parse, or is no object with "event" and "time",
// yields a "BAD: ..." line.  The files it needs go into `dir`.
std::string python_events(const updtest::TempDir &dir, const std::string &out);

// The lines of `events` (python_events) that start with `event` and a space.
std::vector<std::string> events_named(const std::string &events, const std::string &event);

}  // namespace tooltest

#endif
