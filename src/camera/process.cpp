// The record of the process as a whole.
#include "camera/process.h"

#include "base/thread_safety.h"

context** cnt_list = nullptr;
// Serialises the changes of threads_running (the codec opens and closes have their own
// lock, ffmpeg_codec_lock of base/ffmpeg_handles.h). The count is a shared word read
// without it, so it carries no GUARDED_BY; its only writer is kestal_threads_running_add.
static kestal_mutex global_lock;
sync_word<int> threads_running;
sync_word<unsigned int> finish;
sync_word<unsigned int> restart;
FILE* ptr_logfile = nullptr;

int kestal_threads_running_add(int delta)
{
    lock_hold guard(global_lock);
    threads_running = threads_running + delta;
    return threads_running;
}
