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

#include <atomic>
#include <cstddef>
#include <string>

struct context;

// One option value. The web control changes options while camera threads, the
// stream authentication threads and the supervisor read them; every read and write of
// the value is a single atomic access, so a reader sees the old or the new value, never
// a torn one, and sees a change at its next read (at the latest its next loop turn).
// Loads are acquire and stores release, which on the usual hardware are plain moves:
// readers pay nothing. A replaced text stays allocated until no other thread can read
// it (see conf_free_retired), so a reader may go on using the pointer it loaded.
template <class T>
struct conf_word {
    T v{};
    constexpr conf_word() noexcept = default;
    constexpr explicit conf_word(T x) noexcept : v(x) {}
    // Copies stay trivial (byte copies), so that a context can be copied as a whole
    // while the configuration is loaded, before other threads exist.
    conf_word(const conf_word&) noexcept = default;
    conf_word& operator=(const conf_word&) noexcept = default;
    conf_word& operator=(T x) noexcept { store(x); return *this; }
    operator T() const noexcept { return load(); }
    T load() const noexcept
    {
        return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_acquire);
    }
    void store(T x) noexcept { std::atomic_ref<T>(v).store(x, std::memory_order_release); }
    T exchange(T x) noexcept
    {
        return std::atomic_ref<T>(v).exchange(x, std::memory_order_acq_rel);
    }
};
static_assert(sizeof(conf_word<char*>) == sizeof(char*), "an option is one word");

struct config {
    conf_word<unsigned int> log_level;
    conf_word<char*> log_type_str;
    conf_word<char*> log_file;
    conf_word<int> setup_mode;
    conf_word<int> width;
    conf_word<int> height;
    conf_word<int> quality;
    conf_word<int> rotate_deg;
    conf_word<int> max_changes;
    conf_word<int> threshold_tune;
    conf_word<char*> output_pictures;
    conf_word<int> ffmpeg_duplicate_frames;
    conf_word<int> motion_img;
    conf_word<int> emulate_motion;
    conf_word<int> event_gap;
    conf_word<int> max_movie_time;
    conf_word<int> snapshot_interval;
    conf_word<char*> locate_motion_mode;
    conf_word<char*> locate_motion_style;
    conf_word<int> input;
    conf_word<int> norm;
    conf_word<int> frame_limit;
    conf_word<int> target_dir_max_mb;   // 0: no size limit on the files below target_dir
    conf_word<int> target_dir_max_days; // 0: no age limit
    conf_word<int> quiet;
    conf_word<int> useextpipe;
    conf_word<char*> extpipe;
    conf_word<char*> picture_type;
    conf_word<int> noise;
    conf_word<int> noise_tune;
    conf_word<int> minimum_frame_time;
    conf_word<int> lightswitch;
    conf_word<int> lightswitch_frames;
    conf_word<int> autobright;
    conf_word<int> brightness;
    conf_word<int> contrast;
    conf_word<int> saturation;
    conf_word<int> hue;
    conf_word<int> power_line_frequency;
    conf_word<int> roundrobin_frames;
    conf_word<int> roundrobin_skip;
    conf_word<int> pre_capture;
    conf_word<int> post_capture;
    conf_word<int> switchfilter;
    conf_word<int> ffmpeg_output;
    conf_word<int> ffmpeg_output_debug;
    conf_word<int> ffmpeg_bps;
    conf_word<int> ffmpeg_vbr;
    conf_word<char*> ffmpeg_video_codec;
    conf_word<int> ipv6_enabled;
    conf_word<int> stream_port;
    conf_word<int> stream_quality;
    conf_word<int> stream_motion;
    conf_word<int> stream_maxrate;
    conf_word<int> stream_localhost;
    conf_word<int> stream_limit;
    conf_word<int> stream_auth_method;
    conf_word<char*> stream_authentication;
    conf_word<int> stream_preview_scale;
    conf_word<int> stream_preview_newline;
    conf_word<int> webcontrol_port;
    conf_word<int> webcontrol_localhost;
    conf_word<int> webcontrol_html_output;
    conf_word<char*> webcontrol_authentication;
    conf_word<unsigned long> frequency; // the option sets the low 32 bits
    conf_word<int> tuner_number;        // no option sets it; always 0
    conf_word<int> timelapse;
    conf_word<char*> timelapse_mode;
    conf_word<char*> video_device;
    conf_word<int> v4l2_palette;
    conf_word<char*> vidpipe;
    conf_word<char*> filepath;
    conf_word<char*> imagepath;
    conf_word<char*> moviepath;
    conf_word<char*> snappath;
    conf_word<char*> timepath;
    conf_word<char*> on_event_start;
    conf_word<char*> on_event_end;
    conf_word<char*> mask_file;
    conf_word<int> smart_mask_speed;
    conf_word<int> sql_log_image;
    conf_word<int> sql_log_snapshot;
    conf_word<int> sql_log_movie;
    conf_word<int> sql_log_timelapse;
    conf_word<char*> sql_query;
    conf_word<char*> database_type;
    conf_word<char*> database_dbname;
    conf_word<char*> database_host;
    conf_word<char*> database_user;
    conf_word<char*> database_password;
    conf_word<int> database_busy_timeout;
    conf_word<int> database_port;
    conf_word<char*> on_picture_save;
    conf_word<char*> on_area_detected;
    conf_word<char*> on_motion_detected;
    conf_word<char*> on_movie_start;
    conf_word<char*> on_movie_end;
    conf_word<char*> on_camera_lost;
    conf_word<char*> motionvidpipe;
    conf_word<char*> netcam_url;
    conf_word<char*> netcam_userpass;
    conf_word<char*> netcam_keepalive;
    conf_word<char*> netcam_proxy;
    conf_word<unsigned int> netcam_tolerant_check;
    conf_word<unsigned int> rtsp_uses_tcp;
    conf_word<int> text_changes;
    conf_word<char*> text_left;
    conf_word<char*> text_right;
    conf_word<char*> text_event;
    conf_word<int> text_double;
    conf_word<char*> despeckle_filter;
    conf_word<char*> area_detect;
    conf_word<int> minimum_motion_frames;
    conf_word<char*> exif_text;
    conf_word<char*> pid_file;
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

// Value types of the options. A word option is a string option whose value must be
// one of a list of words (or none); it is shown as "string" to the web control.
enum conf_type { CONF_TYPE_BOOL, CONF_TYPE_INT, CONF_TYPE_STRING, CONF_TYPE_WORD, CONF_TYPE_THREAD };

// Option flags.
enum {
    CONF_SECRET = 1,  // a password: shown masked by the web control
    CONF_EXEC = 2,    // runs a command or names a file or device (or is the web control's
                      // own credentials): the web control changes it only when its own
                      // authentication is set
    CONF_RESTART = 4, // read at camera (or process) start only: a change takes effect at
                      // the next restart
};

struct config_param {
    const char* param_name;  // null ends the table
    const char* param_help;  // "#" comment lines written before the option
    unsigned int main_thread; // 1: process-wide option
    conf_field_fn conf_value;
    conf_copy_fn copy;
    conf_print_fn print;
    int min, max;             // bounds of an int option; both 0: any value
    const char* const* words; // the words a word option accepts, null-terminated
    unsigned int flags;       // CONF_* flags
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
conf_type config_type_of(const config_param* row);
// Index of option `name` (case ignored), or -1.
int conf_find(const char* name);
// Checks `value` (null: none) for option row `param` without setting it: 0 when it is
// acceptable, else -1 with the reason ("threshold: 0 is out of bounds ...") in msg.
// Numbers are parsed as strtol does; words are matched ignoring case.
int conf_check(int param, const char* value, char* msg, size_t msglen);
// Sets option row `param` at list position `pos` (see conf_cmdparse) after conf_check;
// 0 on success, -1 (value unchanged, reason in msg) when the value is refused. Not for
// the `thread` row.
int conf_set(context** pos, int param, const char* value, char* msg, size_t msglen);
// The value of option `param` of list[thread] as text for display: the context's own
// value, or the main context's when it has none of its own; nullptr when unset.
// Secrets are masked ("********"). `buf` (at least 32 bytes) may hold the text.
const char* conf_value_text(context** list, int param, int thread, char* buf, size_t buflen);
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
