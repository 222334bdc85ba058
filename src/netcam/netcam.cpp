#include "netcam/netcam.h"

#include "core/kestal.h"

// Placeholders until network cameras land.
int netcam_start(context*) { return -1; }
int netcam_next(context*, unsigned char*) { return -1; }
void netcam_cleanup(netcam_context*, int) {}
