// md5: the MD5 message digest (RFC 1321), used by the stream server's digest
// authentication to compute HA1, HA2 and the expected response.
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5_CTX {
    uint32_t state[4];      // A, B, C, D
    uint32_t count[2];      // message length in bits, low word first
    unsigned char buffer[64]; // input not yet digested
};

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen);
// Writes the 16-byte digest and clears the context.
void MD5Final(unsigned char digest[16], MD5_CTX* context);
// Digest of a whole message; md receives 16 bytes and is returned.
unsigned char* MD5(const unsigned char* message, unsigned long message_length, unsigned char* md);
