// Parsing and writing version index files.
#include "index_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "text.h"

namespace updctl {

namespace {

// Turns index text into a map keyed by name, and a list of entries back into text. read_index
// loads the whole file, cuts it at line ends and hands each piece to parse_line, which stores an
// entry only when all its fields parse, so a malformed line is dropped without an error.
void parse_line(const std::string &line, std::map<std::string, IndexLine> &lines)
{
    if (line.empty()) return;
    IndexLine parsed;
    parsed.action = line[0];
    std::istringstream fields(line.substr(1));
    std::string size;
    if (!(fields >> parsed.digest >> parsed.name >> size)) return;
    if (!parse_u64(size, parsed.size)) return;
    lines[parsed.name] = parsed;
}

}  // namespace

bool read_index(const std::string &path, std::map<std::string, IndexLine> &lines, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the index " + path + ": " + strerror(errno);
        return false;
    }
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    // Lines end with "\r\n", "\n" or "\r".
    std::string::size_type start = 0;
    // Running up to and including text.size() parses a last line that has no line end; after a
    // final line end it gives an empty piece, which parse_line ignores.
    for (std::string::size_type i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            parse_line(text.substr(start, i - start), lines);
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    return true;
}

std::string format_index(const std::vector<IndexLine> &lines)
{
    std::string text;
    for (const IndexLine &line : lines) {
        text += line.action;
        text += ' ' + line.digest + ' ' + line.name + ' ' + std::to_string(line.size) + '\n';
    }
    return text;
}

}  // namespace updctl
