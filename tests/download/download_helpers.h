// Helpers shared by the download client tests: a progress recorder and
// small wrappers around httpgetfile.
#ifndef UPD_TESTS_DOWNLOAD_DOWNLOAD_HELPERS_H
#define UPD_TESTS_DOWNLOAD_DOWNLOAD_HELPERS_H

#include <mutex>
#include <string>
#include <vector>

#include "upd/download.h"

namespace dltest {

struct Progress {
    int done;
    int total;
    float constant;
};

// Records every progress call; cancels once done reaches cancel_at (when
// cancel_at >= 0) or at call number cancel_call (when >= 1).
struct Recorder {
    std::vector<Progress> calls;
    int cancel_at = -1;
    int cancel_call = 0;

    static int callback(void *context, int done, int total, float constant, int *cancel)
    {
        Recorder *self = static_cast<Recorder *>(context);
        self->calls.push_back(Progress{done, total, constant});
        if (self->cancel_at >= 0 && done >= self->cancel_at) *cancel = 1;
        if (self->cancel_call > 0 && static_cast<int>(self->calls.size()) >= self->cancel_call) *cancel = 1;
        return 0;
    }
};

inline int fetch(const std::string &url, const std::string &local)
{
    return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, local.c_str(), UPD_TAG_END);
}

inline int fetch_recorded(const std::string &url, const std::string &local, Recorder *recorder, bool resume = false)
{
    if (resume)
        return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, local.c_str(), UPD_TAG_CALLBACK,
                           &Recorder::callback, UPD_TAG_CONTEXT, recorder, UPD_TAG_RESUME, UPD_TAG_END);
    return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, local.c_str(), UPD_TAG_CALLBACK, &Recorder::callback,
                       UPD_TAG_CONTEXT, recorder, UPD_TAG_END);
}

// Credentials and proxy; null pointers leave the tag out.
struct Options {
    const char *proxy = nullptr;
    const char *user = nullptr;
    const char *password = nullptr;
    const char *domain = nullptr;
    bool resume = false;
};

inline int fetch_with(const std::string &url, const std::string &local, const Options &o)
{
    // A null string value leaves the argument absent, so every tag can be passed.
    if (o.resume)
        return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, local.c_str(), UPD_TAG_PROXY, o.proxy, UPD_TAG_USER,
                           o.user, UPD_TAG_PASSWORD, o.password, UPD_TAG_DOMAIN, o.domain, UPD_TAG_RESUME, UPD_TAG_END);
    return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, local.c_str(), UPD_TAG_PROXY, o.proxy, UPD_TAG_USER,
                       o.user, UPD_TAG_PASSWORD, o.password, UPD_TAG_DOMAIN, o.domain, UPD_TAG_END);
}

// "HTTP/1.1 200 OK" response with a Content-Length.
inline std::string ok_response(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace dltest

#endif
