// Where updctl's lines go.  Under systemd, when standard output or error is
// the journal (JOURNAL_STREAM names it), every line starts with a syslog
// priority prefix ("<3>" error, "<4>" warning, "<6>" information) so that
// journalctl shows errors as errors.  Lines without one of their own get the
// stream's: "<6>" on standard output, "<3>" on standard error.
#ifndef UPDCTL_OUTPUT_H
#define UPDCTL_OUTPUT_H

#include <cstdio>

namespace updctl {

enum class Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// Called once by main before anything is printed: on the journal, standard
// output and error become streams that add the prefixes line by line.
void setup_output();

// "<N>" for a line of that priority when the stream goes to the journal,
// else "".  For a line whose priority is not its stream's default, e.g. a
// warning on standard error or a failure logged on standard output:
//     std::fprintf(stderr, "%supdctl update: warning: ...\n", priority_prefix(stderr, Priority::kWarning));
const char *priority_prefix(const void *stream, Priority priority);

// The stream setup_output puts in place of a journal stream: line-buffered,
// writing to `fd` (left open by fclose), each line started with
// "<line_default>" unless it starts with "<N>" (N 0..7) itself.  Lines may
// arrive in pieces and several at a time.  Null when no stream can be made.
std::FILE *open_prefixing_stream(int fd, Priority line_default);

}  // namespace updctl

#endif
