/* libupd - the whole public interface. */
#ifndef UPD_UPD_H
#define UPD_UPD_H

#include "upd/export.h"
#include "upd/platform.h"
#include "upd/download.h"
#include "upd/auth.h"
#include "upd/update.h"

#endif
