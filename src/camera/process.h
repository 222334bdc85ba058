// process: the record of the process as a whole, beside its cameras: the list of camera
// records, the count of the threads that run and its lock, the process's own stop and
// reload words, and its log file. Nothing of it lives in a camera record (the main
// context, element 0 of the list, holds the main configuration's options only).
// Owned by the main thread (kestal.cpp), which replaces the list only while no other
// thread runs; the words say who writes and who reads them.
#pragma once

#include <pthread.h>

#include <cstdio>

#include "base/sync_word.h"

struct context;

// Null-terminated; element 0 is the main context (the main file's options, and the
// camera itself when no thread file names one). Replaced by the main thread only while
// no other thread runs (load, restart, shutdown); read by every thread.
extern context** cnt_list;
// Guards threads_running (the codec opens and closes have their own lock,
// ffmpeg_codec_lock of base/ffmpeg_handles.h).
extern pthread_mutex_t global_lock;
// Live camera, web control and netcam threads; written under global_lock, read anywhere.
extern sync_word<int> threads_running;
// A terminating signal arrived: written by the main thread, read by every thread.
extern sync_word<unsigned int> finish;
// SIGHUP: reload the configuration; written and read by the main thread.
extern sync_word<unsigned int> restart;
// The log file, or none in syslog mode; opened and closed by the main thread, written
// by every thread through the logger.
extern FILE* ptr_logfile;

// Thread-count bookkeeping under global_lock.
void kestal_threads_running_add(int delta);
