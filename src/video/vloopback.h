// vloopback: frames written to video loopback devices.
#pragma once

// An open descriptor set up for frames of the given size and palette, or -1.
int vid_startpipe(const char* dev_name, int width, int height, int type);
// Writes `size` bytes of `image` with one write; its result.
int vid_putpipe(int dev, unsigned char* image, int size);
