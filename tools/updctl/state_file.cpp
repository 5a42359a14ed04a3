// Reading and writing the loop's state file.
#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "atomic_file.h"
#include "text.h"

namespace updctl {

namespace {

// Shared by both regular-file tests in read_capped, so the path test and the descriptor test give
// the user the same text.
std::string not_regular(const std::string &path)
{
    return path + " is not a regular file (a state file is a few lines of text)";
}

// Reads at most kMaxStateBytes + 1 bytes of a regular file. The file is
// opened without blocking and tested again on the descriptor, so a FIFO or
// device put there after the first test is not read either.
StateRead read_capped(const std::string &path, std::string &content, std::string &error)
{
    struct stat info;
    // stat follows symbolic links, so a link to a regular file is accepted. A missing file gets
    // its own result because record_outcome then starts from an empty state, while it refuses to
    // go on after any other failure.
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return StateRead::kMissing;
        error = "cannot read " + path + ": " + strerror(errno);
        return StateRead::kDamaged;
    }
    if (!S_ISREG(info.st_mode)) {
        error = not_regular(path);
        return StateRead::kNotRegular;
    }
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // The file can vanish between stat and open; that still counts as missing, not as damage.
        if (errno == ENOENT) return StateRead::kMissing;
        error = "cannot read " + path + ": " + strerror(errno);
        return StateRead::kDamaged;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        error = not_regular(path);
        return StateRead::kNotRegular;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is built before close, which may change errno.
            error = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            return StateRead::kDamaged;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        // A file of exactly kMaxStateBytes still loads; one byte more is refused as damaged, not
        // cut short.
        if (content.size() > kMaxStateBytes) {
            close(fd);
            error = path + " is larger than " + std::to_string(kMaxStateBytes / 1024) + " KiB";
            return StateRead::kDamaged;
        }
    }
    close(fd);
    return StateRead::kLoaded;
}

}  // namespace

// The tree itself has an empty name, which would vanish in a line split at blanks: "release_serial
// 7 " has no second word and parse_line would refuse it. "/" stands in for it.
std::string serial_key(const std::string &location_name)
{
    return location_name.empty() ? std::string("/") : location_name;
}

namespace {

bool is_key_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// An outcome word: lowercase letters, digits and '-' (a later version may
// add words; they read as they are).
bool is_outcome_word(const std::string &word)
{
    if (word.empty() || word.size() > 32) return false;
    for (char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Takes both cases, though state_text_escape writes lowercase only; -1 means no hex digit.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// At most kMaxErrorText bytes, never ending inside a UTF-8 sequence.
std::string cut_text(const std::string &text)
{
    // If the limit falls between the bytes C3 A9 of one character, text[length] is A9, so length
    // steps back to C3 and both bytes are dropped.
    if (text.size() <= kMaxErrorText) return text;
    size_t length = kMaxErrorText;
    // text[length] is the first byte dropped: while it continues a sequence,
    // the sequence's start goes too.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return text.substr(0, length);
}

// Parses one line of a known key into `state`; false when it does not
// parse. "last_error N TEXT" keeps TEXT after the one space that follows N.
bool parse_line(const std::string &key, const std::string &line, LoopState &state, bool &have_check, bool &have_run)
{
    // Every known key is followed by a number, so that is parsed once before the keys are told
    // apart. The two flags are set only after a complete parse and let read_state tell a stored
    // time of 0 from a missing line.
    std::istringstream fields(line);
    std::string ignored, value, word, extra;
    fields >> ignored >> value;
    uint32_t number = 0;
    if (!parse_u32(value, number)) return false;
    if (key == "last_error") {
        // The rest of the line after the number and one space.
        const size_t at = line.find(value, line.find(key) + key.size());
        // For "last_error 1700 disk full" the search starts at 10, after the key, and finds the
        // number at 11; text_start is 15, the space, and the text begins at 16. Taking the rest of
        // the line whole keeps runs of blanks that word-wise reading would lose.
        const size_t text_start = at + value.size();
        if (text_start >= line.size() || line[text_start] != ' ') return false;
        state.last_error_time = number;
        state.last_error = state_text_unescape(line.substr(text_start + 1));
        return true;
    }
    if (key == "release_serial" || key == "last_outcome") {
        if (!(fields >> word)) return false;
    }
    // Anything left over makes the line unreadable, so a word stored here cannot contain blanks.
    if (fields >> extra) return false;
    if (key == "last_check_time") {
        state.last_check_time = number;
        have_check = true;
    } else if (key == "last_run_time") {
        state.last_run_time = number;
        have_run = true;
    } else if (key == "release_serial") {
        // A serial of 0 is accepted but not stored, and a repeated location keeps its last nonzero
        // serial.
        if (number > 0) state.release_serials[word] = number;
    } else if (key == "last_outcome") {
        if (!is_outcome_word(word)) return false;
        state.last_outcome_time = number;
        state.last_outcome = word;
    } else if (key == "failed_passes") {
        state.failed_passes = number;
    } else if (key == "retry_time") {
        state.retry_time = number;
    }
    return true;
}

// Keep this list in step with parse_line: a key named only there is skipped as unknown, and one
// named only here has its value dropped.
bool known_key(const std::string &key)
{
    static const char *const keys[] = {"last_check_time", "last_run_time", "release_serial", "last_outcome",
                                       "last_error",      "failed_passes", "retry_time"};
    for (const char *known : keys)
        if (key == known) return true;
    return false;
}

}  // namespace

std::string state_text_escape(const std::string &text)
{
    std::string out;
    // The cut comes before escaping, so the limit counts original bytes and never splits an
    // escape. A newline becomes \x0a, which keeps the text on one line; the backslash is escaped
    // too, so text that already looks like an escape survives the round trip.
    for (unsigned char c : cut_text(text)) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string state_text_unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash without x and two hex digits stays as it is. In \x0a the digits give 0 * 16
        // + 10, a newline, and i moves past the three extra characters.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
            hex_digit(text[i + 3]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return cut_text(out);
}

StateRead read_state(const std::string &path, LoopState &state, std::string &error)
{
    // The reset here and before each later failure means the caller sees default values unless the
    // result is kLoaded, never a half-read state.
    state = LoopState();
    std::string content;
    const StateRead read = read_capped(path, content, error);
    if (read != StateRead::kLoaded) return read;
    std::istringstream in(content);
    bool have_check = false, have_run = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key;
        if (!(fields >> key)) continue;  // only blanks
        bool parsed = false;
        if (known_key(key)) {
            parsed = parse_line(key, line, state, have_check, have_run);
        } else {
            // An unknown key passes if it is made of key characters, and its value is ignored; the
            // next write_state drops the line. Other text, such as a word with a capital letter,
            // marks the file as damaged.
            parsed = true;
            for (char c : key) parsed = parsed && is_key_character(c);
        }
        if (!parsed) {
            error = path + ": cannot read the line '" + visible(line) + "'";
            state = LoopState();
            return StateRead::kDamaged;
        }
    }
    // write_state puts out both times even when they are 0, so an empty or truncated file is
    // caught here.
    if (!have_check || !have_run) {
        error = path + ": the times of the last check and the last run are missing";
        state = LoopState();
        return StateRead::kDamaged;
    }
    return StateRead::kLoaded;
}

bool write_state(const std::string &path, const LoopState &state, std::string &error)
{
    std::string content =
        "# updctl loop state: seconds since the epoch\n"
        "last_check_time " +
        std::to_string(state.last_check_time) + "\n" + "last_run_time " + std::to_string(state.last_run_time) + "\n";
    // The name is written unescaped and must be a single word, which is why an empty one goes
    // through serial_key.
    for (const auto &serial : state.release_serials)
        if (serial.second > 0) content += "release_serial " + std::to_string(serial.second) + " " + serial.first + "\n";
    // An outcome that fails the word test, such as the empty default, is left out, since
    // parse_line would reject the whole file over it.
    if (is_outcome_word(state.last_outcome))
        content += "last_outcome " + std::to_string(state.last_outcome_time) + " " + state.last_outcome + "\n";
    if (!state.last_error.empty())
        content +=
            "last_error " + std::to_string(state.last_error_time) + " " + state_text_escape(state.last_error) + "\n";
    if (state.failed_passes > 0) content += "failed_passes " + std::to_string(state.failed_passes) + "\n";
    if (state.retry_time > 0) content += "retry_time " + std::to_string(state.retry_time) + "\n";
    return write_file_atomically(path, content, error);
}

bool record_outcome(const std::string &path, uint32_t check_time, uint32_t run_time, const std::string &outcome,
                    const std::string &error_text, std::string &error)
{
    // Tested first because write_state would leave out a bad word without an error.
    if (!is_outcome_word(outcome)) {
        error = "'" + visible(outcome) + "' is no outcome";
        return false;
    }
    LoopState state;
    std::string read_error;
    // Loading first keeps what this call does not set, such as the release serials. A damaged file
    // is not replaced, as that would discard them.
    switch (read_state(path, state, read_error)) {
    case StateRead::kLoaded:
    case StateRead::kMissing: break;
    case StateRead::kDamaged: error = read_error + "; it is left as it is"; return false;
    case StateRead::kNotRegular: error = read_error; return false;
    }
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    // A time of 0 means "keep the stored one".
    if (check_time != 0) state.last_check_time = check_time;
    if (run_time != 0) state.last_run_time = run_time;
    state.last_outcome = outcome;
    state.last_outcome_time = now;
    // Without a new error the previous one stays with its own time, even after a successful pass.
    if (!error_text.empty()) {
        state.last_error = cut_text(error_text);
        state.last_error_time = now;
    }
    // Only these two outcomes end a series of failures; after others the counter and retry time
    // stay as loaded.
    if (outcome == "updated" || outcome == "up-to-date") {
        state.failed_passes = 0;
        state.retry_time = 0;
    }
    return write_state(path, state, error);
}

}  // namespace updctl
