// process: the record of the process as a whole, beside its cameras: the list of camera
// records, the count of the threads that run, the process's own stop and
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
// Live camera, web control and netcam threads; written only by
// kestal_threads_running_add (under the count's lock of process.cpp), read anywhere.
extern sync_word<int> threads_running;
// A terminating signal arrived: written by the main thread, read by every thread.
extern sync_word<unsigned int> finish;
// SIGHUP: reload the configuration; written and read by the main thread.
extern sync_word<unsigned int> restart;
// The log file, or none in syslog mode; opened and closed by the main thread, written
// by every thread through the logger.
extern FILE* ptr_logfile;

// Adds `delta` to threads_running under the count's lock; the count it leaves.
int kestal_threads_running_add(int delta);
