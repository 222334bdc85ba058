// webhttpd_origin: where a request to the web control comes from. Every command is a
// GET, so a page of another site could send one through the user's browser (an image,
// a link), and a page served under a name of its own that is made to point at this
// machine (DNS rebinding) could even read the answers. The server (webhttpd.cpp)
// refuses requests that name a host it does not answer for, and requests that change
// something (webcontrol_changes_state of webhttpd_cmd.h) when they come from a page of
// another site. Scripts and curl, which send no Origin, Referer or Sec-Fetch-Site, are
// never taken for another site. Pure functions over the request text, apart from the
// look-up of the machine's own name and addresses.
#pragma once

#include <sys/socket.h>

#include <string>

// True when the request's Host header is missing or names this server: a name in
// `hosts` (the webcontrol_hosts text: names and addresses separated by commas or
// blanks, "*" for any), localhost, the machine's host name, or an address of the
// machine (`local`, the address the connection came in on, counts too). The port is
// not looked at. *host receives the name the request gave.
bool webcontrol_host_allowed(const char* request, const char* hosts, const sockaddr* local,
                             std::string* host);

// True when the request says it comes from a page of another site: an Origin or
// Referer whose host and port are not those of the request's Host (without a Host: not
// an allowed name of webcontrol_host_allowed with the server's `port`), an Origin
// "null" (a local file, a sandboxed frame), or a Sec-Fetch-Site of "cross-site" or
// "same-site" (another port of the same host is another site). *why names the header
// and its value.
bool webcontrol_foreign_site(const char* request, const char* hosts, const sockaddr* local,
                             int port, std::string* why);
