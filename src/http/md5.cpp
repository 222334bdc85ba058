/*
 * Computes MD5 digests, either piece by piece through a context or in one call over a whole
 * message. MD5Init must come first; MD5Update then counts the bits and passes each full 64-byte
 * block to md5_transform, keeping the remainder in the context's buffer. MD5Final pads through
 * MD5Update itself, so the last blocks take the same path. The context is the only state that
 * changes, and nothing here locks it.
 */
#include "http/md5.h"

#include <cstring>

// Per-step shift amounts and additive constants (floor(abs(sin(i + 1)) * 2^32)).
static const uint32_t md5_shift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

static const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// c must stay within 1 to 31, since a shift by 0 would make the other shift 32, which is
// undefined; md5_shift holds 4 to 23.
static inline uint32_t rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

static void md5_transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t m[16];
    // Words are built low byte first by shifts, so the result depends on neither the host's byte
    // order nor the alignment of block.
    for (int i = 0; i < 16; i++)
        m[i] = (uint32_t)block[i * 4] | ((uint32_t)block[i * 4 + 1] << 8) |
               ((uint32_t)block[i * 4 + 2] << 16) | ((uint32_t)block[i * 4 + 3] << 24);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The mask is modulo 16: i = 16 gives 81 & 15 = 1, i = 17 gives 86 & 15 = 6, so the
            // round reads each word once in a new order.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + md5_k[i] + m[g], md5_shift[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Init(MD5_CTX* context)
{
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen)
{
    unsigned int index = (context->count[0] >> 3) & 0x3f;
    uint32_t bits = (uint32_t)inputLen << 3;
    // A sum smaller than its addend has wrapped, which carries into the high word; the three bits
    // lost by the shift above are added after it.
    if ((context->count[0] += bits) < bits)
        context->count[1]++;
    context->count[1] += (uint32_t)inputLen >> 29;

    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    // With 10 bytes buffered and 100 given, 54 complete the block and the last 46 start the buffer
    // anew.
    if (inputLen >= partLen) {
        memcpy(&context->buffer[index], input, partLen);
        md5_transform(context->state, context->buffer);
        for (i = partLen; i + 63 < inputLen; i += 64)
            md5_transform(context->state, &input[i]);
        index = 0;
    }
    if (inputLen > i)
        memcpy(&context->buffer[index], &input[i], inputLen - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context)
{
    // The length is saved before padding, because MD5Update counts the padding too.
    unsigned char bits[8];
    for (int i = 0; i < 4; i++) {
        bits[i] = (unsigned char)(context->count[0] >> (8 * i));
        bits[i + 4] = (unsigned char)(context->count[1] >> (8 * i));
    }
    // Pad to 56 mod 64 with a one bit and zeros, then append the length.
    static const unsigned char padding[64] = {0x80};
    unsigned int index = (context->count[0] >> 3) & 0x3f;
    // Index 3 pads 53 bytes; index 60 leaves no room for the length, so 60 bytes run on to 56 in
    // the next block.
    unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
    MD5Update(context, padding, padLen);
    MD5Update(context, bits, 8);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            digest[i * 4 + j] = (unsigned char)(context->state[i] >> (8 * j));
    memset(context, 0, sizeof(*context));
}

unsigned char* MD5(const unsigned char* message, unsigned long message_length, unsigned char* md)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    // Fed in pieces so that lengths beyond unsigned int stay correct.
    while (message_length > 0) {
        unsigned int n = message_length > 0x40000000UL ? 0x40000000U : (unsigned int)message_length;
        MD5Update(&ctx, message, n);
        message += n;
        message_length -= n;
    }
    MD5Final(md, &ctx);
    return md;
}
