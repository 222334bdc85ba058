/*
 * Packs each three input bytes into four characters of six bits each and fills a short last group
 * with '='. The output size is not checked here, so the caller provides the room.
 */
#include "base/base64.h"

static const char base64_table[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void base64_encode(const char* from, char* to, size_t n)
{
    const unsigned char* in = (const unsigned char*)from;
    size_t o = 0;
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        to[o++] = base64_table[in[i] >> 2];
        to[o++] = base64_table[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        to[o++] = base64_table[((in[i + 1] & 0xf) << 2) | (in[i + 2] >> 6)];
        to[o++] = base64_table[in[i + 2] & 0x3f];
    }
    // One byte left gives two characters and "==", two give three and "=". The single byte 'M'
    // (77) becomes "TQ==".
    if (i < n) {
        to[o++] = base64_table[in[i] >> 2];
        if (i + 1 < n) {
            to[o++] = base64_table[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
            to[o++] = base64_table[(in[i + 1] & 0xf) << 2];
        } else {
            to[o++] = base64_table[(in[i] & 3) << 4];
            to[o++] = '=';
        }
        to[o++] = '=';
    }
    to[o] = '\0';
}
