// index_query: reading the event index (index.h) for the web control's API: pages of
// events, newest first, by camera and time; one event with its files; one file. The
// reads go through a connection of their own, which never writes and never waits
// long for the writer: a file that is busy for more than a moment answers
// INDEX_QUERY_UNAVAILABLE. Any thread (one read at a time).
#pragma once

#include <climits>
#include <string>
#include <vector>

enum {
    INDEX_QUERY_OK = 0,
    INDEX_QUERY_OFF = -1,         // event_index is off
    INDEX_QUERY_UNAVAILABLE = -2, // being opened, failed, or busy: the reason in *why
    INDEX_QUERY_NOT_FOUND = -3,
};

struct index_event_row {
    long long id = 0;
    int camera = 0;
    int event_nr = 0;
    long long start_time = 0;
    long long end_time = -1; // -1: still running
    int diffs = 0;
    int minx = 0, miny = 0, maxx = 0, maxy = 0;
    long long best_time = -1;  // -1: none
    long long picture_id = -1; // -1: none
    long long movie_id = -1;
};

struct index_file_row {
    long long id = 0;
    long long event_id = -1; // -1: none (snapshots, time-lapse movies)
    int camera = 0;
    std::string path; // as written
    int type = 0;     // FILETYPE_*
    long long created = 0;
    long long size = 0;
    long long closed = -1; // -1: still being written, or a picture
};

// A page of events: those of `camera` (-1: all) that started in [from, to), newest
// first (by start, then id); with `after_start`/`after_id` set (>= 0), only those that
// come after that event in this order (keyset paging).
struct index_event_query {
    int camera = -1;
    long long from = LLONG_MIN, to = LLONG_MAX;
    long long after_start = -1, after_id = -1;
    int limit = 50;
};

int index_events(const index_event_query& q, std::vector<index_event_row>* out, std::string* why);
// The event `id` and, when `files` is given, its files (oldest first), at most
// `max_files` of them (an hour of pictures can be many thousands).
int index_event(long long id, index_event_row* ev, std::vector<index_file_row>* files,
                std::string* why, int max_files = INT_MAX);
int index_file(long long id, index_file_row* f, std::string* why);

// Closes the reading connection (the index stops or moves); the next read opens it.
void index_query_close();
