// rotdata: the rotation state of one camera (see rotate.h).
#pragma once

struct rotdata {
    unsigned char* temp_buf = nullptr; // one frame, for 90 and 270 degrees
    int degrees = 0;                   // 0, 90, 180 or 270
    int cap_width = 0, cap_height = 0; // the size as captured
};
