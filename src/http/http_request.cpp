#include "http/http_request.h"

#include <strings.h>

#include <cstring>

// An empty line: a line feed followed by another, or by a carriage return and one.
static const char* empty_line_after(const char* p, const char* end)
{
    if (p + 1 < end && p[1] == '\n')
        return p + 2;
    if (p + 2 < end && p[1] == '\r' && p[2] == '\n')
        return p + 3;
    return nullptr;
}

const char* http_headers_end(const char* text, size_t len)
{
    const char* end = text + len;
    for (const char* p = (const char*)memchr(text, '\n', len); p;
         p = (const char*)memchr(p + 1, '\n', (size_t)(end - p - 1))) {
        if (const char* after = empty_line_after(p, end))
            return after;
    }
    return nullptr;
}

static bool blank(char c) { return c == ' ' || c == '\t'; }

const char* http_header(const char* request, const char* name, size_t* len)
{
    const size_t nlen = strlen(name);
    // The header lines start after the request line and end at the empty line (or the
    // end of the text, for a request cut short).
    const char* line = strchr(request, '\n');
    while (line) {
        line++;
        // A line without its end is cut short: its value may be too.
        const char* eol = strchr(line, '\n');
        if (!eol)
            return nullptr;
        const char* vend = eol;
        if (vend > line && vend[-1] == '\r')
            vend--;
        if (vend == line)
            return nullptr; // the empty line: the body is not looked at
        if ((size_t)(vend - line) > nlen && line[nlen] == ':' &&
            strncasecmp(line, name, nlen) == 0) {
            const char* v = line + nlen + 1;
            while (v < vend && blank(*v))
                v++;
            while (vend > v && blank(vend[-1]))
                vend--;
            *len = (size_t)(vend - v);
            return v;
        }
        line = eol;
    }
    return nullptr;
}

const char* http_authorization(const char* request, const char* scheme, size_t* len)
{
    size_t vlen = 0;
    const char* v = http_header(request, "Authorization", &vlen);
    const size_t slen = strlen(scheme);
    if (!v || vlen <= slen || !blank(v[slen]) || strncasecmp(v, scheme, slen) != 0)
        return nullptr;
    const char* end = v + vlen;
    const char* c = v + slen;
    while (c < end && blank(*c))
        c++;
    *len = (size_t)(end - c);
    return c;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool http_form_value(const char* body, size_t len, const char* name, std::string* out)
{
    const size_t nlen = strlen(name);
    const char* end = body + len;
    for (const char* p = body; p < end;) {
        const char* amp = (const char*)memchr(p, '&', (size_t)(end - p));
        if (!amp)
            amp = end;
        if ((size_t)(amp - p) >= nlen && strncmp(p, name, nlen) == 0 &&
            (p + nlen == amp || p[nlen] == '=')) {
            out->clear();
            for (const char* q = p + nlen + (p + nlen < amp ? 1 : 0); q < amp; q++) {
                int hi, lo;
                if (*q == '+')
                    *out += ' ';
                else if (*q == '%' && amp - q > 2 && (hi = hex_digit(q[1])) >= 0 &&
                         (lo = hex_digit(q[2])) >= 0)
                    *out += (char)(hi * 16 + lo), q += 2;
                else
                    *out += *q;
            }
            return true;
        }
        p = amp + 1;
    }
    return false;
}
