#include "video/video_convert.h"

// Placeholders until the conversions land.
int sonix_decompress(unsigned char*, unsigned char*, int, int) { return 0; }
void bayer2rgb24(unsigned char*, unsigned char*, long, long) {}
void conv_yuv422to420p(unsigned char*, unsigned char*, int, int) {}
void conv_uyvyto420p(unsigned char*, unsigned char*, unsigned int, unsigned int) {}
void conv_rgb24toyuv420p(unsigned char*, unsigned char*, int, int) {}
int mjpegtoyuv420p(unsigned char*, unsigned char*, int, int, unsigned int) { return -1; }
