// Texts for the update and download result codes.
#include "messages.h"

namespace updctl {

std::string update_result_message(int code)
{
    switch (code) {
    case 0: return "success";
    case 1: return "already up to date (nothing to do)";
    case 2:
        return "a downloaded file failed verification (damaged payload, digest not matching the index, or not flushed "
               "to disk)";
    case 3: return "unexpected result 3 from the library";
    case 4: return "internal error: the library refused a download tag";
    case 5: return "internal error: no URL for a download";
    case 6: return "internal error: no local file for a download";
    case 7: return "unexpected download failure (7)";
    case 8: return "the URL cannot be used (expected http://host[:port]/path)";
    case 9: return "cannot resolve host name";
    case 10: return "cannot connect to the server";
    case 11: return "sending the request to the server failed";
    case 12: return "unexpected result 12 from the library";
    case 13: return "receiving the response failed (connection lost, or the header is too large)";
    case 14:
        return "cannot write a local file (directory missing, not writable or a symbolic link, a payload cannot be "
               "unpacked, or a file cannot be put in place)";
    case 15: return "writing a local file failed (disk full?)";
    case 16: return "authentication failed (wrong user name or password?)";
    case 17: return "the server answered with an unexpected status (file missing?)";
    case 18: return "unexpected download failure (18)";
    case 19: return "cancelled";
    default: return "unknown update result " + std::to_string(code);
    }
}

std::string run_result_message(int code)
{
    if (code == 1) return "out of memory while building file names";
    return update_result_message(code);
}

std::string download_result_message(int code)
{
    switch (code) {
    case 0: return "complete";
    case 1: return "internal error: the library refused a download tag";
    case 2: return "no URL given";
    case 3: return "no local file given";
    case 4: return "unexpected download failure (4)";
    case 5: return "the URL cannot be used (expected http://host[:port]/path)";
    case 6: return "cannot resolve host name";
    case 7: return "cannot connect to the server";
    case 8: return "sending the request failed";
    case 9: return "unexpected download failure (9)";
    case 10: return "receiving the response failed (connection lost, or the header is too large)";
    case 11: return "the local file cannot be opened for writing";
    case 12: return "writing the local file failed (disk full?)";
    case 13: return "authentication failed (wrong user name or password?)";
    case 14: return "unexpected HTTP status (file missing?)";
    case 15: return "unexpected download failure (15)";
    case 16: return "cancelled";
    default: return "unknown download result " + std::to_string(code);
    }
}

}  // namespace updctl
