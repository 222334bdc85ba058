// kestal: the process: start-up, daemon mode, signals, the camera threads, supervision
// with the watchdog, restart on SIGHUP and the orderly shutdown. The records it runs
// on are in context.h.
#pragma once

#include <pthread.h>

#include "camera/context.h"

// Exit statuses of the process (the usage text lists them for users).
enum {
    KESTAL_EXIT_OK = 0,             // stopped when asked (a signal, the web control)
    KESTAL_EXIT_FAILURE = 1,        // could not start or run on (logged at EMG)
    KESTAL_EXIT_CAMERAS_FAILED = 2, // every camera ended after a fatal error
};

// The program; returns KESTAL_EXIT_OK after an orderly shutdown, or
// KESTAL_EXIT_CAMERAS_FAILED when every camera has ended by itself.
int kestal_main(int argc, char** argv);
void kestal_startup(int daemonize, int argc, char** argv);
void kestal_shutdown();
void kestal_remove_pid();
void start_kestal_thread(context* cnt, pthread_attr_t* attr);
