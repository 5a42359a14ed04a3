// Minimal socket layer: library start and stop (nothing to do on this
// system) and closing a socket descriptor.
#include <unistd.h>

#include "upd/platform.h"

extern "C" {

UPD_EXPORT int x_sock_startup_interface(void)
{
    return 0;
}

UPD_EXPORT int x_sock_cleanup_interface(void)
{
    return 0;
}

UPD_EXPORT int x_sock_close_socket(int socket)
{
    if (socket <= 0) return -1;
    return close(socket);
}

}  // extern "C"
