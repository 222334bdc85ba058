// camera_loop: the camera thread, its frame loop turn by turn, and the state the loop
// keeps across turns. kestal_loop runs the stretches below in order on the camera
// thread; the tests run the same steps on synthetic frame sequences without a device.
//
// One turn: loop_turn_begin (sampling, ring size, clock, shots), then when a frame is
// due loop_frame_begin (ring entry), loop_frame_acquire (capture or lost-camera
// picture), detection_steps (differencing and filters, then detection_tune), the
// overlays, event_steps (motion bits, trigger, pre/post capture, area, event end,
// hand-over; these two in event_control.h), loop_frame_end; then loop_turn_outputs
// (snapshot, time-lapse, per-frame images, options read once a second) and loop_pace.
#pragma once

#include <stdint.h>
#include <time.h>

struct context;
struct image_data;

// State of kestal_loop kept across turns.
struct loop_state {
    // pacing and clocks
    int frame_count = 0;
    time_t lastframetime = 0;
    time_t time_last_frame = 1, time_current_frame = 0;
    int get_image = 1;
    int minimum_frame_time_downcounter = 0;
    int downcounter_next = 0; // value the downcounter takes at the end of the frame
    int64_t timenow = 0, timebefore = 0;
    int passflag = 0;
    int64_t* rolling_average_data = nullptr;
    int rolling_average_limit = 0;
    int rolling_frame = 0;
    int64_t required_frame_time = 0;
    int captured_this_second = 0; // frames taken from the camera in the current second
    int text_size_factor = 1;
    image_data* old_image = nullptr; // entry of the previous captured frame, or none
    // detection
    int olddiffs = 0;
    int previous_diffs = 0, previous_location_x = 0, previous_location_y = 0;
    int smartmask_count = 20;
    int smartmask_ratio = 0;
    unsigned int smartmask_lastrate = 0;
    int area_once = 0;
    int area_minx[10] = {}, area_maxx[10] = {}, area_miny[10] = {}, area_maxy[10] = {};
    // the rates of the last healthy seconds, for the movie frame rate (event_control)
    int rate_seconds = 0;       // second boundaries seen
    bool rate_gap = false;      // a frame of the running second was missed
    unsigned int rate_history[5] = {};
    int rate_count = 0, rate_next = 0;
};

// Results of loop_frame_acquire.
enum { LOOP_FRAME_OK = 0, LOOP_THREAD_RESTART = -1 };

// Preparations before the first turn: text size factor, area grid, minimum frame rate 2,
// the rolling timing buffer (released by loop_release). 0, or negative (logged).
int loop_prepare(context* cnt, loop_state* ls);
void loop_release(loop_state* ls);
// The area grid for the camera's size (areas 1 to 9, keypad order).
void loop_area_grid(context* cnt, loop_state* ls);
// Turn steps before capture, with `now` as the current second and `now_us` the turn's
// start in microseconds.
void loop_turn_begin(context* cnt, loop_state* ls, time_t now, int64_t now_us);
// Advances the ring and prepares the new current entry.
void loop_frame_begin(context* cnt, loop_state* ls);
// Captures into the current entry, or repeats the last frame, or draws the lost-camera
// picture. LOOP_THREAD_RESTART when the thread has to end to rebuild its buffers (or
// for good, restart cleared, when the camera's URL turns out never to work).
int loop_frame_acquire(context* cnt, loop_state* ls);
// Debug and text overlays of the current frame.
void loop_frame_overlays(context* cnt, loop_state* ls);
// End of a captured frame: the downcounter, the set-up line.
void loop_frame_end(context* cnt, loop_state* ls);
// Snapshot, time-lapse, per-frame images, and the options read once a second.
void loop_turn_outputs(context* cnt, loop_state* ls);
// Microseconds to sleep at `now_us` so that turns started at `timenow` keep the
// configured frame rate on average; records the previous turn's length, and counts the
// turn late (metrics) when it began over half a period after the previous one.
int64_t loop_pace_delay(context* cnt, loop_state* ls, int64_t now_us);
// Sleeps `us` microseconds (at most one second; nothing when not positive) to a deadline
// on the monotonic clock: signals that interrupt it do not make it longer.
void loop_sleep(int64_t us);
// Sleeps to keep the configured frame rate, then loop_turn_close.
void loop_pace(context* cnt, loop_state* ls);
// Closes the turn: the clocks of this turn become the previous turn's.
void loop_turn_close(context* cnt, loop_state* ls);
// Reads the text options into their numeric forms (once a second).
void loop_read_text_options(context* cnt, loop_state* ls);
// The camera thread's entry; `arg` is its context.
void* kestal_loop(void* arg);
