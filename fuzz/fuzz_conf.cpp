// Fuzzes the configuration reader: arbitrary file contents through conf_load.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/logger.h"
#include "loaded_conf.h"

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

    kt::LoadedConf loaded({"-c", path}); // loaded, then freed with its texts
    return 0;
}
