// event_types: the event types, the file types that travel with the file events, and the
// one handler signature: what every module that handles events names (the outputs of
// this folder, the MQTT client), below the dispatch itself (event.h).
#pragma once

#include <time.h>

struct context;
struct image_data;

enum motion_event {
    EVENT_FILECREATE = 1,
    EVENT_MOTION,
    EVENT_FIRSTMOTION,
    EVENT_ENDMOTION,
    EVENT_STOP,
    EVENT_TIMELAPSE,
    EVENT_TIMELAPSEEND,
    EVENT_STREAM,
    EVENT_IMAGE_DETECTED,
    EVENT_IMAGEM_DETECTED,
    EVENT_IMAGE_SNAPSHOT,
    EVENT_IMAGE,
    EVENT_IMAGEM,
    EVENT_FILECLOSE,
    EVENT_DEBUG,
    EVENT_CRITICAL,
    EVENT_AREA_DETECTED,
    EVENT_CAMERA_LOST,
    EVENT_FFMPEG_PUT,
    EVENT_SDL_PUT,
    EVENT_LAST,
};

// File types travelling with EVENT_FILECREATE / EVENT_FILECLOSE (as the datum).
enum {
    FILETYPE_PICTURE = 1,
    FILETYPE_SNAPSHOT = 2,
    FILETYPE_DEBUG_PICTURE = 4,
    FILETYPE_MOVIE = 8,
    FILETYPE_DEBUG_MOVIE = 16,
    FILETYPE_TIMELAPSE = 32,
    FILETYPE_SEGMENT = 64, // a file of continuous recording (event/recorder.h)
    FILETYPE_ANY_PICTURE = 7,
    FILETYPE_ANY_MOVIE = 120,
};

// The one handler signature. `frame` is the camera's frame that the event is about (the
// entry of the image ring being handed on, the event's first frame, the event picture),
// or none: handlers take its values (its time, its motion, its number within the second)
// from it, never from the camera record. `image` is the picture to write or send, which
// may be another than the frame's own (the motion image); `tm` the time it stands for.
typedef void (*event_handler)(context* cnt, motion_event type, const image_data* frame,
                              unsigned char* image, char* filename, void* eventdata,
                              struct tm* tm);
