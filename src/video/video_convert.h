// video_convert: conversion of the capture palettes to planar YUV 4:2:0.
#pragma once

int sonix_decompress(unsigned char* outp, unsigned char* inp, int width, int height);
void bayer2rgb24(unsigned char* dst, unsigned char* src, long width, long height);
void conv_yuv422to420p(unsigned char* map, unsigned char* cap_map, int width, int height);
void conv_uyvyto420p(unsigned char* map, unsigned char* cap_map, unsigned int width,
                     unsigned int height);
void conv_rgb24toyuv420p(unsigned char* map, unsigned char* cap_map, int width, int height);
// One MJPEG/JPEG frame of `size` bytes into 4:2:0: 0 decoded, 2 corrupt, -1 refused.
int mjpegtoyuv420p(unsigned char* map, unsigned char* cap_map, int width, int height,
                   unsigned int size);
