// Fuzzes the configuration reader: arbitrary file contents through conf_load.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "conf/conf.h"
#include "core/camera_init.h"
#include "core/context.h"
#include "core/helpers.h"
#include "core/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char path[] = "/tmp/kestal-fuzz-conf-XXXXXX";
    static int fd = -1;
    if (fd < 0) {
        fd = mkstemp(path);
        set_log_level(EMG);
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size)
        return 0;

    char arg0[] = "kestal", arg1[] = "-c";
    char* argv[] = {arg0, arg1, path, nullptr};
    context** list = (context**)mymalloc(sizeof(context*) * 2);
    list[0] = new context();
    context_init(list[0]);
    list[0]->conf.argc = 3;
    list[0]->conf.argv = argv;
    list = conf_load(list);
    for (int i = 0; list[i]; i++) {
        conf_free_strings(list[i]);
        context_destroy(list[i]);
    }
    free(list);
    conf_free_retired();
    return 0;
}
