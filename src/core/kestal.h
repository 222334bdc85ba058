// kestal: the process: start-up, daemon mode, signals, the camera threads, supervision
// with the watchdog, restart on SIGHUP and the orderly shutdown. The records it runs
// on are in context.h.
#pragma once

#include <pthread.h>

#include "core/context.h"

// The program; returns 0 after an orderly shutdown.
int kestal_main(int argc, char** argv);
void kestal_startup(int daemonize, int argc, char** argv);
void kestal_shutdown();
void kestal_remove_pid();
void start_kestal_thread(context* cnt, pthread_attr_t* attr);
