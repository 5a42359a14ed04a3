// Runs the impacket NTLM oracle (ntlm_oracle.py under /usr/bin/python3) as a
// child process: requests go in on its standard input, one answer line per
// request comes back.  No shell is involved.
#ifndef UPD_TESTS_AUTH_NTLM_ORACLE_H
#define UPD_TESTS_AUTH_NTLM_ORACLE_H

#include <string>
#include <vector>

namespace ntlmoracle {

// Answers the requests in order.  On any failure (python or impacket
// missing, a request refused) error describes it and the result is empty.
std::vector<std::string> ask(const std::vector<std::string> &requests, std::string *error);

// Lower-case hex of bytes, "-" for none (the oracle's notation).
std::string hex(const void *data, size_t size);
std::string hex(const std::string &bytes);

// UTF-16LE of bytes, each byte widened to one unit (the NTLM name form).
std::string widened(const std::string &bytes);

}  // namespace ntlmoracle

#endif
