// httpgetfile, the entry point of the download client, and FreeMemory.
#include <stdarg.h>

#include "download/dl_code.h"
#include "download/transfer_limits.h"
#include "upd/download.h"
#include "upd/platform.h"

namespace {

enum { kUrl, kLocal, kProxy, kUser, kPassword, kDomain, kStrings };

void release(char *strings[kStrings])
{
    FreeMemory(strings[kUrl], strings[kLocal], strings[kProxy], strings[kUser], strings[kPassword], strings[kDomain],
               nullptr, nullptr);
    for (int i = 0; i < kStrings; ++i) strings[i] = nullptr;
}

upd::DlCode run_transfer(char *strings[kStrings], void *context, DownloadCallBack callback, int resume,
                         const upd::TransferLimits &limits, bool follow_redirects)
{
    (void)follow_redirects;
    const upd::ScopedTransferLimits scoped(limits);
    try {
        CDownloadManager manager(strings[kUrl], strings[kLocal], strings[kProxy], strings[kUser], strings[kPassword],
                                 strings[kDomain], context, callback, resume);
        return upd::dl_code(manager.DownloadFile());
    } catch (...) {
        // Exhausted memory while the transfer's parts were made.
        return upd::DlCode::kReceive;
    }
}

}  // namespace

extern "C" {

UPD_EXPORT int httpgetfile(int tag, ...)
{
    if (tag == UPD_TAG_END) return UPD_DL_NO_URL;

    char *strings[kStrings] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    DownloadCallBack callback = nullptr;
    void *context = nullptr;
    int resume = 0;
    upd::TransferLimits limits;
    bool follow_redirects = false;
    bool out_of_memory = false;

    va_list arguments;
    va_start(arguments, tag);
    for (int current = tag; current != UPD_TAG_END; current = va_arg(arguments, int)) {
        const unsigned value = static_cast<unsigned>(current);
        if (value >= UPD_TAG_URL && value <= UPD_TAG_DOMAIN) {
            const char *text = va_arg(arguments, const char *);
            const int slot = static_cast<int>(value) - UPD_TAG_URL;
            IN_free(strings[slot]);
            strings[slot] = IN_strdup_alloc(text);
            if (text != nullptr && strings[slot] == nullptr) out_of_memory = true;
        } else if (value == UPD_TAG_CALLBACK) {
            callback = va_arg(arguments, DownloadCallBack);
        } else if (value == UPD_TAG_CONTEXT) {
            context = va_arg(arguments, void *);
        } else if (value == UPD_TAG_RESUME) {
            resume = 1;
        } else if (value == UPD_TAG_MAX_SIZE) {
            limits.max_size = va_arg(arguments, uint64_t);
        } else if (value == UPD_TAG_LOW_SPEED_LIMIT) {
            const int bytes = va_arg(arguments, int);
            limits.low_speed_bytes = bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
        } else if (value == UPD_TAG_LOW_SPEED_TIME) {
            const int seconds = va_arg(arguments, int);
            limits.low_speed_seconds = seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
        } else if (value == UPD_TAG_CA) {
            const char *path = va_arg(arguments, const char *);
            try {
                limits.ca_path = path != nullptr ? path : "";
            } catch (...) {
                out_of_memory = true;
            }
        } else if (value == UPD_TAG_FOLLOW_REDIRECTS) {
            follow_redirects = va_arg(arguments, int) != 0;
        } else {
            va_end(arguments);
            release(strings);
            return UPD_DL_BAD_TAG;
        }
    }
    va_end(arguments);

    if (strings[kUrl] == nullptr || strings[kUrl][0] == '\0') {
        const bool lost = out_of_memory && strings[kUrl] == nullptr;
        release(strings);
        return lost ? UPD_DL_RECEIVE : UPD_DL_NO_URL;
    }
    if (strings[kLocal] == nullptr) {
        release(strings);
        return out_of_memory ? UPD_DL_RECEIVE : UPD_DL_NO_LOCAL_FILE;
    }
    if (out_of_memory) {
        release(strings);
        return UPD_DL_RECEIVE;
    }

    const upd::DlCode answer = run_transfer(strings, context, callback, resume, limits, follow_redirects);
    release(strings);
    return upd::to_int(answer);
}

UPD_EXPORT void FreeMemory(char *a, char *b, char *c, char *d, char *e, char *f, char *g, char *h)
{
    char *all[] = {a, b, c, d, e, f, g, h};
    for (char *block : all)
        if (block != nullptr) IN_free(block);
}

}  // extern "C"
