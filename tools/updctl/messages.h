// One-line human messages for the result codes of the library.
#ifndef UPDCTL_MESSAGES_H
#define UPDCTL_MESSAGES_H

#include <cstdint>
#include <string>

#include <upd/update.h>

namespace updctl {

// For an update result code (UpdCheckVer, UpdCheck, UpdRun, UpdLoop).
// Code 1 means "nothing to do" for a check; a run answers it only when memory
// runs out, so callers that hold a run's answer use run_result_message.
std::string update_result_message(int code);
std::string run_result_message(int code);

// For the codes of signed releases (UPD_RELEASE_MISSING to
// UPD_BAD_TRUSTED_KEY): what was wrong, in the words that follow "release
// refused: ", with the date or serials that the location's last check saw
// (UpdGetRelease) where the code has them; "" for every other code.
std::string release_refusal(int code, const VerLocation *location);

// The warning for an accepted release that expires within seven days of
// `now`; "" when it expires later or has no expiry.
std::string expiry_warning(const VerLocation *location, int64_t now);

// For a download result code (httpgetfile).  For a failed connection,
// send, receive, open or write these and update_result_message add the
// system's reason when the calling thread's last download failed on it:
// "writing the local file failed: No space left on device".
std::string download_result_message(int code);

// The system's reason (strerror) for the calling thread's last download,
// when it answered `download_code` on a failed system call and the library
// recorded its errno (UpdDlGetInfo); "" otherwise.
std::string system_reason(int download_code);

// What the report of the calling thread's last download (UpdDlGetReport)
// says about a failure, in plain words: the status and the URL it came for,
// why a certificate was refused, which redirect ended the transfer.  For a
// download code (httpgetfile's answer) or an update code (UpdCheckVer,
// UpdRun, UpdLoop); "" when the last download did not end on that code or
// the code has nothing to add.  ca_path is the CA the tool gave ("" for the
// system's store).  Text that came from the server is escaped (visible()).
std::string download_failure_detail(int download_code, const std::string &ca_path);
std::string update_failure_detail(int update_code, const std::string &ca_path);

}  // namespace updctl

#endif
