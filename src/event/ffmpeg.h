// ffmpeg: movie and time-lapse encoding through the FFmpeg libraries.
#pragma once

// Once at process start: library set-up and the log callback.
void ffmpeg_init();
