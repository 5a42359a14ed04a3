/*
 * libupd - the whole public interface.
 *
 * Each family header opens with its rules (memory, errors, threads) and
 * says beside each declaration what it does and answers:
 *   update.h    sessions, checks, runs, the loop, update result codes
 *   download.h  httpgetfile, its tags and result codes, the progress
 *               callback, the host-name cache
 *   auth.h      Basic and NTLM header values (classes for C++ only)
 *   platform.h  the portability layer the library is built on
 * Link with -lupd (pkg-config upd, or the CMake target upd::upd).
 */
#ifndef UPD_UPD_H
#define UPD_UPD_H

#include "upd/export.h"
#include "upd/platform.h"
#include "upd/download.h"
#include "upd/auth.h"
#include "upd/update.h"

#endif
