// Optional strings read as text: a null pointer stands for "".
#ifndef UPD_PLATFORM_OR_EMPTY_H
#define UPD_PLATFORM_OR_EMPTY_H

namespace upd {

inline const char *or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

}  // namespace upd

#endif
