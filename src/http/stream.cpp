#include "http/stream.h"

#include "core/kestal.h"

// The stream server fills these in.
int stream_init(context*) { return -1; }
void stream_put(context*, unsigned char*) {}
void stream_stop(context*) {}
