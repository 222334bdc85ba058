// camera_init: the camera context's initial values, and the set-up and teardown that a
// camera thread runs around its frame loop.
#pragma once

struct context;

// Sets the initial values of a fresh main context.
void context_init(context* cnt);
// Camera thread set-up; 0 on success, negative when the thread is to end.
int kestal_init(context* cnt);
// Camera thread teardown; safe on a half-built context.
void kestal_cleanup(context* cnt);
