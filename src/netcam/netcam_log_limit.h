// netcam_log_limit: the record of bounded logging of repeated failures (see netcam_retry.h).
#pragma once

constexpr int NETCAM_LOG_BURST = 3;
constexpr int NETCAM_LOG_SUMMARY_MS = 60000;
constexpr int NETCAM_LOG_QUIET_MS = 60000;
constexpr int NETCAM_LOG_SLOTS = 8;

struct netcam_log_slot {
    const char* fmt = nullptr; // the message format, which identifies the failure
    int level = 0;
    unsigned int type = 0;     // the message type its lines go out with
    int logged = 0;            // lines logged in full in the present run
    long held = 0;             // lines counted since the last summary
    long long held_since = 0;  // netcam_now_ms() of the first line counted
    long long last_seen = 0;   // netcam_now_ms() of the last occurrence
    char text[256] = {};       // the last text counted
};

struct netcam_log_limit {
    netcam_log_slot slot[NETCAM_LOG_SLOTS];
};
