// capture_registry: the const table of every kind of camera source (capture_source.h)
// and the one place where a camera's source is chosen: by the scheme of netcam_url, or,
// without one, among the local device kinds in the order they are tried. Called by the
// dispatch (video_common.cpp) and by tests that open a source directly.
#pragma once

#include <stddef.h>

#include "video/capture_source.h"

// The row for the camera: with netcam_url set the row of its scheme (none when no row
// serves it: the URL cannot work), otherwise the first local device kind.
const capture_source* capture_source_for(const context* cnt);
// The row serving the scheme of `url` (compared exactly as written); none when no row
// serves it or the text has no scheme. The scheme as written (cut to n - 1 bytes, ""
// when there is none) goes into `scheme` when given.
const capture_source* capture_source_for_url(const char* url, char* scheme = nullptr,
                                             size_t n = 0);
// The i-th local device kind in the order a device is tried (Video4Linux2 first, then
// the first-generation interface); none past the last.
const capture_source* capture_local_source(size_t i);
// The row of the given name; none when there is none.
const capture_source* capture_source_named(const char* name);
