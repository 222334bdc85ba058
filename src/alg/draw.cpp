#include "alg/draw.h"

// The renderer fills these in.
int initialize_chars() { return 0; }
int draw_text(unsigned char*, unsigned int, unsigned int, unsigned int, const char*, unsigned int)
{
    return 0;
}
