#include "alg/rotate.h"

#include "core/kestal.h"

// Rotation arrives with the capture code; until then frames pass unchanged.
void rotate_init(context* cnt)
{
    cnt->rotate_data.degrees = 0;
    cnt->rotate_data.cap_width = cnt->imgs.width;
    cnt->rotate_data.cap_height = cnt->imgs.height;
}
int rotate_map(context*, unsigned char*) { return -1; }
void rotate_deinit(context* cnt) { cnt->rotate_data.temp_buf = nullptr; }
