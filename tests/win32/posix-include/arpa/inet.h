// Stands in for the POSIX header: see SocketShim.h.
#include "../SocketShim.h"
