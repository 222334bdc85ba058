#include "http/webhttpd.h"

// Placeholder until the stream server lands.
int http_bindsock(int, int, int) { return -1; }
