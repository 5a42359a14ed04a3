// One-line human messages for the result codes of the library.
#ifndef UPDCTL_MESSAGES_H
#define UPDCTL_MESSAGES_H

#include <string>

namespace updctl {

// For an update result code (UpdCheckVer, UpdCheck, UpdRun, UpdLoop).
// Code 1 means "nothing to do" for a check; a run answers it only when memory
// runs out, so callers that hold a run's answer use run_result_message.
std::string update_result_message(int code);
std::string run_result_message(int code);

// For a download result code (httpgetfile).
std::string download_result_message(int code);

}  // namespace updctl

#endif
