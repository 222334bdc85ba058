// MD5 against the test suite of RFC 1321, and the digest response formula of RFC 2069.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/md5.h"
#include "http/stream.h"
#include "http/stream_auth.h"

namespace {

std::string md5_hex(const std::string& s)
{
    unsigned char d[16];
    // Two digits for each of the 16 bytes, plus the NUL that the conversion to std::string needs.
    char hex[33];
    MD5((const unsigned char*)s.data(), s.size(), d);
    CvtHex(d, hex);
    return hex;
}

TEST(Md5, Rfc1321TestSuite)
{
    // The 62-character input leaves no room in its 64-byte block for the padding and length, and
    // the 80-digit one is longer than a block, so both take a second block.
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& c : cases)
        EXPECT_EQ(md5_hex(c.first), c.second) << '"' << c.first << '"';
}

TEST(Md5, PiecewiseUpdatesEqualOneCall)
{
    std::string text;
    // 7 shares no factor with 256, so every byte value occurs, zero included. 1000 bytes make 15
    // full blocks and 40 bytes over.
    for (int i = 0; i < 1000; i++)
        text += (char)(i * 7);
    unsigned char whole[16], pieces[16];
    MD5((const unsigned char*)text.data(), text.size(), whole);
    // Pieces that straddle the 64-byte blocks in every way.
    for (unsigned step : {1u, 3u, 63u, 64u, 65u, 200u}) {
        MD5_CTX c;
        MD5Init(&c);
        // The last piece is cut to what is left: at step 63, 15 pieces cover 945 bytes and the
        // last holds 55.
        for (size_t i = 0; i < text.size(); i += step)
            MD5Update(&c, (const unsigned char*)text.data() + i,
                      (unsigned int)std::min<size_t>(step, text.size() - i));
        MD5Final(pieces, &c);
        EXPECT_EQ(memcmp(whole, pieces, 16), 0) << "step " << step;
    }
}

TEST(Md5, DigestResponseOfRfc2069Example)
{
    // ha1 hashes user, realm and password, ha2 the method and path; the response hashes ha1, nonce
    // and ha2 joined by colons.
    std::string ha1 = md5_hex("Mufasa:testrealm@host.com:CircleOfLife");
    std::string ha2 = md5_hex("GET:/dir/index.html");
    EXPECT_EQ(md5_hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2),
              "1949323746fe6a43ef61f9606e7febea");
    // The server's computation is the same formula with its own realm.
    char out[33];
    // The path is the same as above, so ha2 is used again below, which also pins the method to
    // GET.
    stream_digest_response("Mufasa", "CircleOfLife", "0123456789abcdef", "/dir/index.html", out);
    std::string want = md5_hex(md5_hex("Mufasa:Kestal Stream Security Access:CircleOfLife") +
                               ":0123456789abcdef:" + ha2);
    EXPECT_EQ(std::string(out), want);
}

} // namespace
