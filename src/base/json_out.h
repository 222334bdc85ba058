// json_out: a small writer of JSON texts (objects, arrays, strings, numbers), for the
// messages the daemon sends to other programs. It never produces an invalid text: strings
// are escaped, and bytes that are not UTF-8 (a file name in another encoding) become
// U+FFFD. Calls nothing; the caller owns the record.
#pragma once

#include <cstdint>
#include <string>

// The text being written and, per open object or array, whether it has a member yet.
struct json_out {
    std::string text;
    uint64_t filled = 0; // bit d: the container at depth d has a member
    int depth = 0;       // open containers, at most 63 (deeper ones are not written)
};

// Every call takes the member's name inside an object and none (nullptr) inside an
// array or for the outermost value.
void json_object_begin(json_out* j, const char* key = nullptr);
void json_object_end(json_out* j);
void json_array_begin(json_out* j, const char* key = nullptr);
void json_array_end(json_out* j);
// A string value; none writes null.
void json_string(json_out* j, const char* key, const char* value);
void json_int(json_out* j, const char* key, long long value);
void json_bool(json_out* j, const char* key, bool value);
void json_null(json_out* j, const char* key);

// Appends `s` to `out` as a JSON string literal, quotes included.
void json_quote(std::string* out, const char* s);
