#include "core/mystrftime.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "core/context.h"
#include "core/logger.h"

namespace {

constexpr size_t TEMP_MAX = 4096; // the intermediate text: 4095 characters at most

// The intermediate text of the first pass; whatever does not fit is cut.
struct temp_text {
    char buf[TEMP_MAX];
    size_t len = 0;
    bool cut = false;
    mystrftime_quote_fn quote = nullptr; // writes the text values; none: as they are
    void* quote_arg = nullptr;

    temp_text() { buf[0] = '\0'; }
    void add(const char* p, size_t n)
    {
        size_t room = TEMP_MAX - 1 - len;
        if (n > room) {
            n = room;
            cut = true;
        }
        memcpy(buf + len, p, n);
        len += n;
        buf[len] = '\0';
    }
    void add(const char* p) { add(p, strlen(p)); }
    void add_char(char c) { add(&c, 1); }
    void add_number(int width, int value, bool zero)
    {
        char tmp[64];
        int n = snprintf(tmp, sizeof(tmp), zero ? "%0*d" : "%*d", width, value);
        if (n > 0)
            add(tmp, (size_t)n < sizeof(tmp) ? (size_t)n : sizeof(tmp) - 1);
    }
    // A text padded with blanks on the left to `width`; never cut to the width.
    void add_text(int width, const char* value)
    {
        char quoted[TEMP_MAX];
        if (quote) {
            quoted[0] = '\0';
            if (quote(quoted, sizeof(quoted), value, quote_arg) == (size_t)-1) {
                cut = true;
                return;
            }
            value = quoted;
        }
        size_t vlen = strlen(value);
        for (size_t i = vlen; i < (size_t)width; i++)
            add_char(' ');
        add(value, vlen);
    }
};

bool shell_plain(char c)
{
    return isalnum((unsigned char)c) || strchr("/._+,:=@-", c) != nullptr;
}

// `strict`: a result whose intermediate text had to be cut is refused (0).
size_t expand(const context* cnt, char* s, size_t max, const char* userformat,
              const struct tm* tm, const char* filename, int sqltype,
              mystrftime_quote_fn quote, void* quote_arg, bool strict)
{
    if (max == 0)
        return 0;
    s[0] = '\0';
    if (!userformat)
        return 0;

    static const image_data no_image;
    const image_data* cur = cnt && cnt->current_image ? cnt->current_image : &no_image;

    temp_text out;
    out.quote = quote;
    out.quote_arg = quote_arg;
    for (const char* p = userformat; *p; p++) {
        if (*p != '%') {
            out.add_char(*p);
            continue;
        }
        const char* conv = p + 1;
        int width = 0;
        bool have_width = false;
        while (isdigit((unsigned char)*conv)) {
            if (width < 100000)
                width = width * 10 + (*conv - '0');
            have_width = true;
            conv++;
        }
        if (*conv == '\0') {
            // A "%" (with or without a width) ending the text goes on unchanged.
            out.add_char('%');
            break;
        }
        switch (*conv) {
        case 'v':
            out.add_number(have_width ? width : 2, cnt ? cnt->event_nr : 0, true);
            break;
        case 'q':
            out.add_number(have_width ? width : 2, cur->shot, true);
            break;
        case 't':
            out.add_number(width, kestal_threadnr(), false);
            break;
        case 'D':
            out.add_number(width, cur->diffs, false);
            break;
        case 'N':
            out.add_number(width, cnt ? cnt->noise : 0, false);
            break;
        case 'i':
            out.add_number(width, cur->location.width, false);
            break;
        case 'J':
            out.add_number(width, cur->location.height, false);
            break;
        case 'K':
            out.add_number(width, cur->location.x, false);
            break;
        case 'L':
            out.add_number(width, cur->location.y, false);
            break;
        case 'o':
            out.add_number(width, cnt ? cnt->threshold : 0, false);
            break;
        case 'Q':
            out.add_number(width, cur->total_labels, false);
            break;
        case 'h':
            out.add_number(width, cnt ? cnt->imgs.height : 0, false);
            break;
        case 'w':
            out.add_number(width, cnt ? cnt->imgs.width : 0, false);
            break;
        case 'C':
            if (cnt && cnt->text_event_string[0])
                out.add_text(width, cnt->text_event_string);
            break;
        case 'n':
            if (sqltype)
                out.add_number(width, sqltype, false);
            break;
        case 'f':
            if (conv[1] == 'p' && conv[2] == 's') {
                out.add_number(width, cnt ? cnt->movie_fps : 0, false);
                conv += 2;
            } else if (filename) {
                out.add_text(width, filename);
            }
            break;
        default:
            // Left for strftime; a width given to it is dropped.
            out.add_char('%');
            out.add_char(*conv);
            break;
        }
        p = conv;
    }

    struct tm now_tm;
    if (!tm) {
        time_t now = time(nullptr);
        localtime_r(&now, &now_tm);
        tm = &now_tm;
    }
    if (out.len == 0 || (strict && out.cut))
        return 0;
    size_t n = strftime(s, max, out.buf, tm);
    if (n == 0)
        s[0] = '\0';
    return n;
}

size_t shell_quote_value(char* out, size_t n, const char* value, void*)
{
    return shell_quote_append(out, 0, n, value);
}

} // namespace

size_t shell_quote_append(char* out, size_t len, size_t n, const char* value)
{
    if (n == 0)
        return 0;
    bool plain = value[0] != '\0';
    for (const char* c = value; *c && plain; c++)
        plain = shell_plain(*c);
    auto put = [&](char c) {
        if (len + 1 < n)
            out[len++] = c;
    };
    if (plain) {
        for (const char* c = value; *c; c++)
            put(*c);
    } else {
        put('\'');
        for (const char* c = value; *c; c++) {
            if (*c == '\'') {
                put('\'');
                put('\\');
                put('\'');
                put('\'');
            } else {
                put(*c);
            }
        }
        put('\'');
    }
    out[len] = '\0';
    return len;
}

size_t mystrftime(const context* cnt, char* s, size_t max, const char* userformat,
                  const struct tm* tm, const char* filename, int sqltype)
{
    return expand(cnt, s, max, userformat, tm, filename, sqltype, nullptr, nullptr, false);
}

size_t mystrftime_shell(const context* cnt, char* s, size_t max, const char* userformat,
                        const struct tm* tm, const char* filename, int sqltype)
{
    return expand(cnt, s, max, userformat, tm, filename, sqltype, shell_quote_value, nullptr,
                  false);
}

size_t mystrftime_quoted(const context* cnt, char* s, size_t max, const char* userformat,
                         const struct tm* tm, const char* filename, int sqltype,
                         mystrftime_quote_fn quote, void* arg)
{
    return expand(cnt, s, max, userformat, tm, filename, sqltype, quote, arg, true);
}
