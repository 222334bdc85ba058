#include "base/json_out.h"

#include <cstdio>

namespace {

constexpr int DEPTH_MAX = 63;

// Length of the well-formed UTF-8 sequence at s (1 to 4), or 0 when it is not one
// (a stray continuation byte, a cut sequence, an overlong form, a surrogate, or a code
// point above U+10FFFF).
int utf8_sequence(const unsigned char* s)
{
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF)
        return cont(s[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(s[1]) || !cont(s[2]))
            return 0;
        if (c == 0xE0 && s[1] < 0xA0)
            return 0; // overlong
        if (c == 0xED && s[1] >= 0xA0)
            return 0; // UTF-16 surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(s[1]) || !cont(s[2]) || !cont(s[3]))
            return 0;
        if (c == 0xF0 && s[1] < 0x90)
            return 0; // overlong
        if (c == 0xF4 && s[1] >= 0x90)
            return 0; // above U+10FFFF
        return 4;
    }
    return 0;
}

// Starts a member: the comma before it and its name.
void member(json_out* j, const char* key)
{
    if (j->depth > 0) {
        uint64_t bit = 1ULL << j->depth;
        if (j->filled & bit)
            j->text += ',';
        j->filled |= bit;
    }
    if (key) {
        json_quote(&j->text, key);
        j->text += ':';
    }
}

void open(json_out* j, const char* key, char bracket)
{
    member(j, key);
    j->text += bracket;
    if (j->depth < DEPTH_MAX)
        j->depth++;
    j->filled &= ~(1ULL << j->depth);
}

void close(json_out* j, char bracket)
{
    j->text += bracket;
    if (j->depth > 0)
        j->depth--;
}

} // namespace

void json_quote(std::string* out, const char* s)
{
    out->push_back('"');
    const unsigned char* p = (const unsigned char*)s;
    while (*p) {
        unsigned char c = *p;
        switch (c) {
        case '"':
            *out += "\\\"";
            p++;
            continue;
        case '\\':
            *out += "\\\\";
            p++;
            continue;
        case '\n':
            *out += "\\n";
            p++;
            continue;
        case '\r':
            *out += "\\r";
            p++;
            continue;
        case '\t':
            *out += "\\t";
            p++;
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            *out += esc;
            p++;
            continue;
        }
        int n = utf8_sequence(p);
        if (n == 0) {
            *out += "\\ufffd";
            p++;
            continue;
        }
        out->append((const char*)p, (size_t)n);
        p += n;
    }
    out->push_back('"');
}

void json_object_begin(json_out* j, const char* key) { open(j, key, '{'); }
void json_object_end(json_out* j) { close(j, '}'); }
void json_array_begin(json_out* j, const char* key) { open(j, key, '['); }
void json_array_end(json_out* j) { close(j, ']'); }

void json_string(json_out* j, const char* key, const char* value)
{
    member(j, key);
    if (value)
        json_quote(&j->text, value);
    else
        j->text += "null";
}

void json_int(json_out* j, const char* key, long long value)
{
    member(j, key);
    j->text += std::to_string(value);
}

void json_bool(json_out* j, const char* key, bool value)
{
    member(j, key);
    j->text += value ? "true" : "false";
}

void json_null(json_out* j, const char* key)
{
    member(j, key);
    j->text += "null";
}
