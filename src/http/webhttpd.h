// webhttpd: HTTP server sockets shared by the live stream (stream.cpp) and the web
// control server.
#pragma once

// A listening TCP socket on `port` (backlog 10), or -1 (logged). With `local` only the
// loopback address ("localhost") is bound; with `ipv6_enabled` 0 only IPv4 addresses
// are tried, otherwise IPv4 and IPv6 in the resolver's order. The socket is
// close-on-exec, so event commands never inherit it.
int http_bindsock(int port, int local, int ipv6_enabled);
