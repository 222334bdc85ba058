// netcam_chunked: the body side of the HTTP client's buffered reader (struct rbuf of
// netcam_wget.h): plain body bytes, or the data of a body sent with Transfer-Encoding:
// chunked, decoded as it comes so that every picture reader sees plain bytes. The
// reader functions rbuf_* are declared in netcam_wget.h; this header adds the receive
// that the picture readers use to top up a part of the reader's buffer. Called by the
// header reader (netcam_wget.cpp) and the picture readers (netcam_http_pictures.cpp).
#pragma once

#include <cstddef>

#include "netcam/netcam_context.h"

// Body bytes into dst: the socket's bytes as they come, or the decoded data of a
// chunked body. The count; 0 at the end of the stream or of a chunked body; -1.
int netcam_body_recv(netcam_context* netcam, char* dst, size_t max);
