// conf: the option table, the option values of one camera (`config`), loading of the
// main configuration file, thread files and the command line, and writing the files
// back. The main thread loads at start-up; the camera threads and the web control
// change single options at run time through conf_cmdparse.
//
// String options: a string field is none (nullptr) or a heap text of at most 4096
// characters owned by its context. A text replaced by conf_cmdparse is never freed
// while the process runs (another thread may still be reading it): it is kept on a
// list of retired texts that conf_free_retired() releases at shutdown or restart,
// when no other thread is left. The new pointer is published with an atomic store.
#pragma once

#include <cstddef>
#include <string>

struct context;

struct config {
    unsigned int log_level;
    char* log_type_str;
    char* log_file;
    int setup_mode;
    int width;
    int height;
    int quality;
    int rotate_deg;
    int max_changes;
    int threshold_tune;
    char* output_pictures;
    int ffmpeg_duplicate_frames;
    int motion_img;
    int emulate_motion;
    int event_gap;
    int max_movie_time;
    int snapshot_interval;
    char* locate_motion_mode;
    char* locate_motion_style;
    int input;
    int norm;
    int frame_limit;
    int target_dir_max_mb;   // 0: no size limit on the files below target_dir
    int target_dir_max_days; // 0: no age limit
    int quiet;
    int useextpipe;
    char* extpipe;
    char* picture_type;
    int noise;
    int noise_tune;
    int minimum_frame_time;
    int lightswitch;
    int lightswitch_frames;
    int autobright;
    int brightness;
    int contrast;
    int saturation;
    int hue;
    int power_line_frequency;
    int roundrobin_frames;
    int roundrobin_skip;
    int pre_capture;
    int post_capture;
    int switchfilter;
    int ffmpeg_output;
    int ffmpeg_output_debug;
    int ffmpeg_bps;
    int ffmpeg_vbr;
    char* ffmpeg_video_codec;
    int ipv6_enabled;
    int stream_port;
    int stream_quality;
    int stream_motion;
    int stream_maxrate;
    int stream_localhost;
    int stream_limit;
    int stream_auth_method;
    char* stream_authentication;
    int stream_preview_scale;
    int stream_preview_newline;
    int webcontrol_port;
    int webcontrol_localhost;
    int webcontrol_html_output;
    char* webcontrol_authentication;
    unsigned long frequency; // the option sets the low 32 bits
    int tuner_number;        // no option sets it; always 0
    int timelapse;
    char* timelapse_mode;
    char* video_device;
    int v4l2_palette;
    char* vidpipe;
    char* filepath;
    char* imagepath;
    char* moviepath;
    char* snappath;
    char* timepath;
    char* on_event_start;
    char* on_event_end;
    char* mask_file;
    int smart_mask_speed;
    int sql_log_image;
    int sql_log_snapshot;
    int sql_log_movie;
    int sql_log_timelapse;
    char* sql_query;
    char* database_type;
    char* database_dbname;
    char* database_host;
    char* database_user;
    char* database_password;
    int database_busy_timeout;
    int database_port;
    char* on_picture_save;
    char* on_area_detected;
    char* on_motion_detected;
    char* on_movie_start;
    char* on_movie_end;
    char* on_camera_lost;
    char* motionvidpipe;
    char* netcam_url;
    char* netcam_userpass;
    char* netcam_keepalive;
    char* netcam_proxy;
    unsigned int netcam_tolerant_check;
    unsigned int rtsp_uses_tcp;
    int text_changes;
    char* text_left;
    char* text_right;
    char* text_event;
    int text_double;
    char* despeckle_filter;
    char* area_detect;
    int minimum_motion_frames;
    char* exif_text;
    char* pid_file;
    int argc;
    char** argv;
};

// Where an option's value lives in a context.
typedef void* (*conf_field_fn)(context* cnt);
// Sets an option from text for the context at position `pos` of the list (when that is
// the main context, also for every context after it); returns the position, which the
// `thread` row may move by reallocating the list.
typedef context** (*conf_copy_fn)(context** pos, const char* value, conf_field_fn field);
// Prints an option of the context at list[thread]; see conf_print.
typedef const char* (*conf_print_fn)(context** list, char** str, int param, int thread);

struct config_param {
    const char* param_name;  // null ends the table
    const char* param_help;  // "#" comment lines written before the option
    unsigned int main_thread; // 1: process-wide option
    conf_field_fn conf_value;
    conf_copy_fn copy;
    conf_print_fn print;
};

extern const config_param config_params[];
extern const config conf_template;

// Loads defaults, the command line, the main file and the thread files into the list
// (which holds the main context with conf.argc/argv set); returns the new list.
context** conf_load(context** list);
// Sets option `name` from `value` (null: no value) at list position `pos` (a pointer
// into cnt_list: the list head for the main context and all cameras, or one camera's
// slot). Returns the position, moved when the list was reallocated.
context** conf_cmdparse(context** pos, const char* name, const char* value);
// "bool", "int", "string" or "unknown" for the row's value type.
const char* config_type(const config_param* row);
// Gives a byte-copied context its own copies of every string option.
void malloc_strings(context* cnt);
// Frees every string option of a context and sets it to none.
void conf_free_strings(context* cnt);
// Releases the texts retired by run-time option changes; call only when no other
// thread can read options (shutdown, restart).
void conf_free_retired();
// Copy of at most 4096 characters, or none for none or an empty text.
char* mystrdup(const char* from);
// Frees `to` (when set) and returns mystrdup(from).
char* mystrcpy(char* to, const char* from);
// Writes one configuration file per context of the list.
void conf_print(context** list);
// Prints the usage text and exits with status 1.
[[noreturn]] void usage();
// The usage text itself (also the source of the manual page).
std::string usage_text();
// The folder whose kestal/ holds the system-wide configuration: PREFIX/etc for a binary
// installed as PREFIX/bin/kestal, /etc for /usr/bin/kestal, else the configured one.
std::string conf_sysconfdir();

// Print functions of the table.
const char* print_bool(context** list, char** str, int param, int thread);
const char* print_int(context** list, char** str, int param, int thread);
const char* print_string(context** list, char** str, int param, int thread);
const char* print_thread(context** list, char** str, int param, int thread);
