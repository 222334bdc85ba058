// netcam_http_request: the requests and response headers of the HTTP client of network
// cameras: one GET per connection (or per picture with keep-alive), and the header
// lines read through the connection's buffered reader. The rest of the client: the
// connection in netcam_conn.h, the reader and chunked decoder in netcam_chunked.h, and
// the three ways of cutting pictures out of a body (a single JPEG per response, a
// multipart stream split at its boundary, a stream of 48-byte "MJPG" chunk headers with
// picture bytes) in netcam_http_pictures.h.
//
// Runs on the camera's capture thread, except the set-up calls that netcam_start makes
// on the camera thread before the capture thread exists.
#pragma once

#include <cstddef>

#include "netcam/netcam_context.h"

// Results of header_get.
enum { HG_OK = 0, HG_ERROR = 1, HG_EOF = 2 };
// Flags of header_get.
enum header_get_flags { HG_NONE = 0, HG_NO_CONTINUATIONS = 2 };

// Builds connect_request and the reader; consumes and frees *url. 0.
int netcam_http_build_url(netcam_context* netcam, url_t* url);
// Connects and reads the first response header, up to five attempts; 0 or -1. An
// answer with a status other than 200 is a failure at once, without further attempts.
int netcam_http_request(netcam_context* netcam);

// Sends the request and reads the response header: 1 single JPEG, 2 multipart,
// 3 octet stream, the status for a status other than 200, 0 or below -1 for a bad
// header, -1 for a read failure. A status is explained in the log (bounded) before it
// is returned.
int netcam_read_first_header(netcam_context* netcam);
// Whether a result of netcam_read_first_header is an HTTP status other than 200.
inline bool netcam_http_status(int first_header) { return first_header >= 100; }
// Reads up to and through the header of the next part of a multipart stream; 0 or -1.
int netcam_read_next_header(netcam_context* netcam);
// -1 when not a Content-type line, else 1 image/jpeg, 2 multipart, 3 octet stream, 0.
int netcam_check_content_type(char* header);
// The number of a Content-Length line, or -1.
long netcam_check_content_length(char* header);

// Header helpers.
// Reads one header line into a new string (*hdr, freed by the caller with free).
int header_get(netcam_context* netcam, char** hdr, header_get_flags flags);
int header_process(const char* header, const char* name,
                   int (*procfun)(const char*, void*), void* arg);
int header_extract_number(const char* p, void* closure);
int http_process_type(const char* hdr, void* arg);
char* strdupdelim(const char* beg, const char* end);
int http_result_code(const char* header);
