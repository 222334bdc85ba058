// Mask files (PGM) of any content: get_pgm must refuse or read them without reading or
// writing out of bounds. The first two bytes choose the expected size.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "base/logger.h"
#include "event/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        set_log_level(EMG);
        return true;
    }();
    (void)quiet;
    if (size < 2)
        return 0;
    int width = 1 + data[0] % 64;
    int height = 1 + data[1] % 64;
    FILE* f = fmemopen(const_cast<uint8_t*>(data + 2), size - 2, "r");
    if (!f)
        return 0;
    unsigned char* px = get_pgm(f, width, height);
    if (px) {
        // Touch every pixel so that a short allocation shows.
        unsigned sum = 0;
        for (int i = 0; i < width * height; i++)
            sum += px[i];
        if (sum == 0xFFFFFFFFu)
            abort();
        free(px);
    }
    fclose(f);
    return 0;
}
