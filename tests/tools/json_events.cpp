// updctl's --json output as Python's json module reads it.
#include "json_events.h"

#include <cstdio>

namespace tooltest {

// Writes the captured output and a small Python script into the directory, runs the script over
// it, and returns what it prints, one line per event. Problems travel in that same text as lines
// starting with "BAD: ", so a caller needs to check only one string. The companion function then
// picks the lines of one event out of it.
std::string python_events(const updtest::TempDir &dir, const std::string &out)
{
    const std::string input = dir.file("events.jsonl"), script = dir.file("events.py");
    updtest::write_file(input, out);
    updtest::write_file(script,
                        "import json, re, sys\n"
                        "for line in open(sys.argv[1], encoding='utf-8'):\n"
                        "    try:\n"
                        "        o = json.loads(line)\n"
                        "    except ValueError as e:\n"
                        "        print('BAD: %s: %r' % (e, line)); continue\n"
                        "    if not isinstance(o, dict) or 'event' not in o or not re.fullmatch(\n"
                        "            r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ', str(o.get('time'))):\n"
                        "        print('BAD: %r' % line); continue\n"
                        "    print(' '.join([o['event']] + ['%s=%s' % (k, json.dumps(o[k])) for k in sorted(o)\n"
                        "                    if k not in ('event', 'time')]))\n");
    // Merging the error stream puts a Python traceback into the returned text.
    const std::string command = "python3 " + script + " " + input + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return "BAD: cannot run python3";
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    const int status = pclose(pipe);
    // Catches a script that stopped early, whose lines so far would otherwise look complete.
    if (status != 0) text += "BAD: python3 exited with " + std::to_string(status) + "\n";
    return text;
}

std::vector<std::string> events_named(const std::string &events, const std::string &event)
{
    std::vector<std::string> found;
    size_t start = 0;
    while (start < events.size()) {
        size_t end = events.find('\n', start);
        // A last line without a newline still counts.
        if (end == std::string::npos) end = events.size();
        const std::string line = events.substr(start, end - start);
        // Comparing one character more than the name includes the space, so asking for "fetch"
        // does not return "fetched" lines.
        if (line.compare(0, event.size() + 1, event + " ") == 0) found.push_back(line);
        start = end + 1;
    }
    return found;
}

}  // namespace tooltest
