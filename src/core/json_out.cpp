/*
 * Builds JSON by appending to one string, while a stack of characters tracks the open levels. Each
 * value writer, and each key, goes through before_value first, which decides on a comma from the
 * top of that stack and from after_key. Begin and end calls must pair up, and in an object a key
 * must precede each value, since neither is checked here.
 */
#include "core/json_out.h"

#include <cstdio>
#include <cstring>

namespace {

// A comma before every value of an object or array but its first; nothing after a
// key (its value follows the colon).
void before_value(json_out* j)
{
    if (j->after_key) {
        j->after_key = false;
        return;
    }
    if (j->firsts.empty())
        return;
    // For [1,2], open pushes '1', the value 1 turns it to '0' without a comma, and 2 then finds
    // '0' and gets one.
    if (j->firsts.back() == '1')
        j->firsts.back() = '0';
    else
        j->text += ',';
}

void open(json_out* j, char c)
{
    // Must run before the push: the comma belongs to the enclosing level, not to the one being
    // opened.
    before_value(j);
    j->text += c;
    j->firsts += '1';
}

void close(json_out* j, char c)
{
    if (!j->firsts.empty())
        j->firsts.pop_back();
    j->text += c;
}

// The length of the valid UTF-8 sequence at s[0..left), or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
size_t utf8_length(const unsigned char* s, size_t left)
{
    unsigned char c = s[0];
    size_t n;
    unsigned cp;
    // Lead bytes 0xc0 and 0xc1 are left out because they could only encode values below 0x80, an
    // overlong form.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end never reads
    // past the buffer.
    if (left < n)
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

} // namespace

void json_escape(std::string* out, const char* s, size_t len)
{
    const unsigned char* p = (const unsigned char*)s;
    for (size_t i = 0; i < len;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
            case '"': *out += "\\\""; break;
            case '\\': *out += "\\\\"; break;
            case '\n': *out += "\\n"; break;
            case '\r': *out += "\\r"; break;
            case '\t': *out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    snprintf(esc, sizeof esc, "\\u%04x", c);
                    *out += esc;
                } else {
                    *out += (char)c;
                }
            }
            i++;
            continue;
        }
        size_t n = utf8_length(p + i, len - i);
        if (n == 0) {
            *out += "\\ufffd";
            // Skips only the bad byte, so a quote right after a broken sequence is still seen and
            // escaped.
            i++;
        } else {
            out->append(s + i, n);
            i += n;
        }
    }
}

void json_object_begin(json_out* j) { open(j, '{'); }
void json_object_end(json_out* j) { close(j, '}'); }
void json_array_begin(json_out* j) { open(j, '['); }
void json_array_end(json_out* j) { close(j, ']'); }

void json_key(json_out* j, const char* key)
{
    before_value(j);
    j->text += '"';
    json_escape(&j->text, key, strlen(key));
    j->text += "\":";
    j->after_key = true;
}

void json_string(json_out* j, const char* s, size_t len)
{
    before_value(j);
    j->text += '"';
    json_escape(&j->text, s, len);
    j->text += '"';
}

void json_string(json_out* j, const char* s)
{
    // Both branches leave the comma to the function they call; calling before_value here too would
    // put in a second one.
    if (!s)
        json_null(j);
    else
        json_string(j, s, strlen(s));
}

void json_int(json_out* j, long long v)
{
    before_value(j);
    j->text += std::to_string(v);
}

void json_bool(json_out* j, bool v)
{
    before_value(j);
    j->text += v ? "true" : "false";
}

void json_null(json_out* j)
{
    before_value(j);
    j->text += "null";
}

void json_member(json_out* j, const char* key, const char* s)
{
    json_key(j, key);
    json_string(j, s);
}

void json_member(json_out* j, const char* key, const std::string& s)
{
    json_key(j, key);
    json_string(j, s.data(), s.size());
}

void json_member(json_out* j, const char* key, long long v)
{
    json_key(j, key);
    json_int(j, v);
}

void json_member(json_out* j, const char* key, int v) { json_member(j, key, (long long)v); }

// Has its own name because a bool passed to json_member would promote to int and be written as 1
// or 0.
void json_member_bool(json_out* j, const char* key, bool v)
{
    json_key(j, key);
    json_bool(j, v);
}

void json_member_null(json_out* j, const char* key)
{
    json_key(j, key);
    json_null(j);
}
