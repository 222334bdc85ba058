#include "event/picture.h"

#include "core/kestal.h"

// Placeholders until the picture writer lands.
void put_picture(context*, char*, unsigned char*, int) {}
void put_picture_fd(context*, FILE*, unsigned char*, int) {}
int put_picture_memory(context*, unsigned char*, int, unsigned char*, int) { return 0; }
void put_fixed_mask(context*, const char*) {}
unsigned char* get_pgm(FILE*, int, int) { return nullptr; }
void preview_save(context*) {}
void overlay_smartmask(context*, unsigned char*) {}
void overlay_fixed_mask(context*, unsigned char*) {}
void overlay_largest_label(context*, unsigned char*) {}
