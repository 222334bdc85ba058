// vloopback: frames written to video loopback devices (video_pipe, motion_video_pipe).
// The camera thread opens the outputs at start-up with vid_startpipe; the event handler
// writes every frame with vid_putpipe.
//
// A device named "-" is the first free loopback input found from the kernel's tables:
// the device class directory /sys/class/video4linux (kernels 2.6 and later, where
// v4l2loopback names its devices "Video loopback N input" through card_label), or the
// older vloopback driver's /proc/video/vloopback/vloopbacks (kernels 2.0 to 2.4).
#pragma once

#include <string>

// An open descriptor set up for frames of the given size and palette (`type`: 15 YUV
// 4:2:0, 1 grey), or -1 (logged; nothing left open).
int vid_startpipe(const char* dev_name, int width, int height, int type);
// Writes `size` bytes of `image` with one write; its result.
int vid_putpipe(int dev, unsigned char* image, int size);

// The first free loopback input (see above), opened for reading and writing, or -1.
// `path`, when given, receives the device path opened.
int v4l_open_vidpipe(std::string* path = nullptr);

// For tests: the directory that stands for "/" when looking for loopback devices (its
// sys/class/video4linux, proc/video/vloopback/vloopbacks and dev/), and the kernel
// release to decide by (empty: the running kernel's). Empty root: the real "/".
// Only while no camera thread runs.
void vloopback_set_root(const std::string& root, const std::string& release);
