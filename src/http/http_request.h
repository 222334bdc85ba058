// http_request: the header lines of a request as the HTTP servers read them (the web
// control, the stream's authentication threads): header names are found whatever their
// case, only in the header block (between the request line and the empty line), and
// values come without the blanks around them; a last line without its line end is cut
// short and does not count. Pure functions over the request text.
#pragma once

#include <cstddef>
#include <string>

// The value of the first header line named `name` (case ignored), blanks trimmed, and
// its length in *len; none when the request has no such line.
const char* http_header(const char* request, const char* name, size_t* len);

// The credentials of an "Authorization: <scheme> <credentials>" line whose scheme is
// `scheme` (case ignored, "Basic" or "Digest"); none when the request has no such line.
const char* http_authorization(const char* request, const char* scheme, size_t* len);

// Where the header block of `text[0..len)` ends (just after its empty line), or none
// while the empty line has not come.
const char* http_headers_end(const char* text, size_t len);

// The value of field `name` in a form body (application/x-www-form-urlencoded,
// "a=1&b=x+y%21"), decoded: "+" a blank, "%" and two hexadecimal digits that byte.
// False when the body has no such field.
bool http_form_value(const char* body, size_t len, const char* name, std::string* out);
