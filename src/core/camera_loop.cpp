// The camera thread: set-up, one loop turn per frame until asked to finish, teardown.
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "core/kestal.h"
#include "core/logger.h"

// Until the frame loop arrives the thread only keeps its pace and its watchdog.
void* kestal_loop(void* arg)
{
    context* cnt = (context*)arg;
    if (kestal_init(cnt) < 0)
        goto err;
    while (!cnt->finish) {
        cnt->watchdog = WATCHDOG_START;
        int rate = cnt->conf.frame_limit > 0 ? cnt->conf.frame_limit : 1;
        struct timespec ts = {0, 1000000000L / rate};
        nanosleep(&ts, nullptr);
    }
err:
    cnt->lost_connection = 1;
    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Thread exiting", __func__);
    kestal_cleanup(cnt);
    kestal_threads_running_add(-1);
    if (!cnt->restart)
        cnt->watchdog = WATCHDOG_DISABLED;
    cnt->running = 0;
    cnt->finish = 0;
    return nullptr;
}
