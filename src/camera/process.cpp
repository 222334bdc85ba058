// The record of the process as a whole.
#include "camera/process.h"

context** cnt_list = nullptr;
pthread_mutex_t global_lock = PTHREAD_MUTEX_INITIALIZER;
sync_word<int> threads_running;
sync_word<unsigned int> finish;
sync_word<unsigned int> restart;
FILE* ptr_logfile = nullptr;

void kestal_threads_running_add(int delta)
{
    pthread_mutex_lock(&global_lock);
    threads_running = threads_running + delta;
    pthread_mutex_unlock(&global_lock);
}
