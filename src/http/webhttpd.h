// webhttpd: HTTP server sockets shared by the live stream and the web control.
#pragma once

// A listening TCP socket on `port` (loopback only when `local`), or -1.
int http_bindsock(int port, int local, int ipv6_enabled);
