// config: the option values of one camera, each a `conf_word` that the web control may
// change while other threads read it (see conf.h for the table that sets them).
#pragma once

#include "base/sync_word.h"

// One option value, shared with the web control, which changes options while camera
// threads, the stream authentication threads and the supervisor read them. A replaced
// text stays allocated until no other thread can read it (see conf_free_retired), so a
// reader may go on using the pointer it loaded.
template <class T>
using conf_word = sync_word<T>;
static_assert(sizeof(conf_word<char*>) == sizeof(char*), "an option is one word");

struct config {
    conf_word<int> daemon;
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
    conf_word<int> movie_encoder_threads;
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
    conf_word<char*> webcontrol_hosts;
    conf_word<int> webcontrol_api;        // the JSON API under /api/v1/
    conf_word<int> webcontrol_page;       // the web page under /ui/ (and the API)
    conf_word<int> webcontrol_session_hours; // how long a login on the page lasts
    conf_word<int> tls_enabled;           // the control and this camera's stream over TLS
    conf_word<char*> tls_cert_file;
    conf_word<char*> tls_key_file;
    conf_word<int> event_index;           // the event index (index/index.h)
    conf_word<char*> event_index_file;    // its file; none: in the main target_dir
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
    conf_word<int> netcam_decoder_threads;
    conf_word<int> text_changes;
    conf_word<char*> text_left;
    conf_word<char*> text_right;
    conf_word<char*> text_event;
    conf_word<int> text_double;
    conf_word<char*> despeckle_filter;
    conf_word<char*> area_detect;
    conf_word<int> minimum_motion_frames;
    conf_word<int> scene_filter;
    conf_word<int> scene_light;
    conf_word<int> scene_noise;
    conf_word<int> scene_objects;
    conf_word<int> scene_object_size;
    conf_word<int> scene_object_frames;
    conf_word<int> scene_hold;
    conf_word<char*> exif_text;
    conf_word<char*> pid_file;
    // Movies by packet copy, the recording stream and continuous recording
    // (event/recorder).
    conf_word<int> movie_packet_copy;
    conf_word<char*> netcam_record_url;
    conf_word<int> continuous_movies;
    conf_word<int> continuous_movie_time; // seconds of one segment
    conf_word<char*> continuous_movie_filename;
    conf_word<int> packet_ring_max_mb;
    // The MQTT client (src/mqtt): the broker, the topics and the bounds of the queue.
    conf_word<char*> mqtt_host; // unset: no MQTT
    conf_word<int> mqtt_port;   // 0: 1883, or 8883 with TLS
    conf_word<int> mqtt_tls;
    conf_word<char*> mqtt_cafile;
    conf_word<char*> mqtt_user;
    conf_word<char*> mqtt_password;
    conf_word<char*> mqtt_client_id;
    conf_word<char*> mqtt_topic_prefix;
    conf_word<int> mqtt_discovery;
    conf_word<char*> mqtt_discovery_prefix;
    conf_word<int> mqtt_picture_max_kb;
    conf_word<int> mqtt_queue_kb;
    conf_word<char*> mqtt_camera_name; // per camera
    int argc;
    char** argv;
};
