// json_out: a small writer of JSON text, for the answers of the web control's API.
// Values are appended in order to one text; the writer puts the commas and the
// escapes, so a caller never builds JSON by hand. Texts from outside (file names,
// option values) may hold any byte: quotes, backslashes and control characters are
// escaped, and bytes that are not valid UTF-8 become U+FFFD, so that the output is
// always valid JSON. Knows no camera.
#pragma once

#include <cstddef>
#include <string>

struct json_out {
    std::string text;
    // One level per open object or array: whether a value was written in it yet.
    std::string firsts;
    bool after_key = false;
};

void json_object_begin(json_out* j);
void json_object_end(json_out* j);
void json_array_begin(json_out* j);
void json_array_end(json_out* j);
// The name of the next member of the open object.
void json_key(json_out* j, const char* key);

void json_string(json_out* j, const char* s); // none writes null
void json_string(json_out* j, const char* s, size_t len);
void json_int(json_out* j, long long v);
void json_bool(json_out* j, bool v);
void json_null(json_out* j);

// Members: json_key followed by the value.
void json_member(json_out* j, const char* key, const char* s);
void json_member(json_out* j, const char* key, const std::string& s);
void json_member(json_out* j, const char* key, long long v);
void json_member(json_out* j, const char* key, int v);
void json_member_bool(json_out* j, const char* key, bool v);
void json_member_null(json_out* j, const char* key);

// Appends `s` as the contents of a JSON string (without the quotes) to `out`.
void json_escape(std::string* out, const char* s, size_t len);
