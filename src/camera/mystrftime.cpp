/*
 * Expands a user's format in two passes: the first replaces the camera's own conversions and
 * gathers the result in a temp_text, the second hands that text to strftime for the date and time.
 * The public functions all run expand and differ in how a text value goes in: as it is, through a
 * quoting callback, or as a reference to an environment variable in a shell command. For a
 * command, a scan is fed the format's literal characters as they pass, so that each value is
 * written to suit the place where it lands. The plain form accepts a cut intermediate text, the
 * other two refuse it.
 */
#include "camera/mystrftime.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "base/logger.h"
#include "base/shell_scan.h"
#include "camera/context.h"

namespace {

constexpr size_t TEMP_MAX = 4096; // the intermediate text: 4095 characters at most

// The intermediate text of the first pass; whatever does not fit is cut.
struct temp_text {
    char buf[TEMP_MAX];
    size_t len = 0;
    bool cut = false;
    mystrftime_quote_fn quote = nullptr; // writes the text values; none: as they are
    void* quote_arg = nullptr;
    shell_scan* shell = nullptr; // a command for /bin/sh: where the user's text stands
    long shell_error = 0;        // MYSTRFTIME_NOT_A_NUMBER once a value could not go in

    temp_text() { buf[0] = '\0'; }
    // Copies what fits and keeps buf terminated: with len at 4090 there is room for 5, so a text
    // of 10 loses its last 5 characters and sets cut.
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
        // snprintf returns the length it wanted, which a large width can push past tmp; what is
        // added is held to the 63 characters that are there.
        if (n > 0)
            add(tmp, (size_t)n < sizeof(tmp) ? (size_t)n : sizeof(tmp) - 1);
    }
    // A text padded with blanks on the left to `width`; never cut to the width.
    // `variable` names its environment entry for a shell command.
    void add_text(int width, const char* value, const char* variable)
    {
        if (shell) {
            add_shell_text(width, value, variable);
            return;
        }
        char quoted[TEMP_MAX];
        if (quote) {
            quoted[0] = '\0';
            // A value that could not be quoted is left out whole and counted as a cut, which makes
            // a strict expansion fail.
            if (quote(quoted, sizeof(quoted), value, quote_arg) == (size_t)-1) {
                cut = true;
                return;
            }
            value = quoted;
        }
        pad(width, strlen(value));
        add(value);
    }
    void pad(int width, size_t vlen)
    {
        // Counts up from the value's length: width 8 and a value of 5 give three blanks, a longer
        // value none.
        for (size_t i = vlen; i < (size_t)width; i++)
            add_char(' ');
    }
    void add_shell_text(int width, const char* value, const char* variable);
};

// Tells whether a value can stand in a command as it is. An empty one cannot: unquoted it would
// vanish as an argument, while a quoted reference keeps it as an empty word.
bool shell_plain(const char* value)
{
    if (!*value)
        return false;
    for (const char* c = value; *c; c++)
        if (!isalnum((unsigned char)*c) && !strchr("/._+,:=@-", *c))
            return false;
    return true;
}

// One optional sign, then digits only and at least one: "-12" passes, "+" and "1.5" do not.
bool is_integer(const char* value)
{
    const char* c = value + (*value == '-' || *value == '+');
    if (!*c)
        return false;
    for (; *c; c++)
        if (!isdigit((unsigned char)*c))
            return false;
    return true;
}

// Puts a value into a shell command according to the place the scan reports: a plain value
// literally, others as a reference that the shell expands from the environment, so that their
// characters are never parsed as command text.
void temp_text::add_shell_text(int width, const char* value, const char* variable)
{
    bool after_backslash = false;
    shell_place place = shell_scan_insert(shell, &after_backslash);
    if (after_backslash && len > 0 && buf[len - 1] == '\\') {
        // It would escape the first character of what goes in here.
        buf[--len] = '\0';
    }
    const size_t vlen = strlen(value);
    if (place == SHELL_EXPRESSION) {
        // An expression is read again by the shell (bash runs the command
        // substitutions of "a[$(cmd)]" there): only a number may stand in it.
        if (!is_integer(value)) {
            // Only noted here; expand finishes its loop and then returns this in place of a
            // length.
            shell_error = MYSTRFTIME_NOT_A_NUMBER;
            return;
        }
        pad(width, vlen);
        add(value, vlen);
        return;
    }
    // The padding goes by the value's own length, not that of the reference, because the shell
    // later puts the value there.
    pad(width, vlen);
    if (shell_plain(value)) {
        add(value, vlen); // nothing in it that any shell would read
        return;
    }
    char ref[64];
    switch (place) {
    case SHELL_DOUBLE_QUOTED:
        // The braces end the name, so that a letter following in the user's text does not become
        // part of it.
        snprintf(ref, sizeof(ref), "${%s}", variable);
        break;
    case SHELL_SINGLE_QUOTED:
        // Nothing expands between single quotes, so they are closed around a double-quoted
        // reference and opened again: 'a %f b' becomes 'a '"${KESTAL_FILE}"' b'.
        snprintf(ref, sizeof(ref), "'\"${%s}\"'", variable);
        break;
    default:
        // Outside quotes the reference brings its own, which keep the shell from splitting the
        // value at blanks or expanding wildcards in it.
        snprintf(ref, sizeof(ref), "\"${%s}\"", variable);
        break;
    }
    add(ref);
}

// `strict`: a result whose intermediate text had to be cut is refused (0).
// `shell`: a command for /bin/sh (see mystrftime_shell); its result is then the length
// or a failure.
long expand(const context* cnt, const image_data* frame, char* s, size_t max,
            const char* userformat, const struct tm* tm, const char* filename, int sqltype,
            mystrftime_quote_fn quote, void* quote_arg, bool strict, shell_scan* shell = nullptr)
{
    // With no room even for the terminator, s must not be touched.
    if (max == 0)
        return 0;
    s[0] = '\0';
    if (!userformat)
        return 0;

    // Stands in for a missing frame, so that the conversions below read zeros and need no check of
    // their own.
    static const image_data no_image;
    const image_data* cur = frame ? frame : &no_image;

    temp_text out;
    out.quote = quote;
    out.quote_arg = quote_arg;
    out.shell = shell;
    for (const char* p = userformat; *p; p++) {
        if (*p != '%') {
            out.add_char(*p);
            if (shell)
                shell_scan_feed(shell, p, 1);
            continue;
        }
        const char* conv = p + 1;
        int width = 0;
        bool have_width = false;
        while (isdigit((unsigned char)*conv)) {
            // Stops the width from overflowing an int: the last step starts from 99999 at most, so
            // it never exceeds 999999.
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
            // At least two digits unless a width is given: event 7 becomes "07", and "007" with
            // %3v.
            out.add_number(have_width ? width : 2, cnt ? cnt->events.event_nr : 0, true);
            break;
        case 'q':
            out.add_number(have_width ? width : 2, cur->shot, true);
            break;
        case 't':
            // Taken from the calling thread, not from cnt, so it works without a context too.
            out.add_number(width, kestal_threadnr(), false);
            break;
        case 'D':
            out.add_number(width, cur->diffs, false);
            break;
        case 'N':
            out.add_number(width, cnt ? cnt->detect.noise : 0, false);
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
            out.add_number(width, cnt ? cnt->detect.threshold : 0, false);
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
            // With no event text nothing is added, not even the padding of a width.
            if (cnt && cnt->events.text_event_string[0])
                out.add_text(width, cnt->events.text_event_string, "KESTAL_EVENT_TEXT");
            break;
        case 'n':
            if (sqltype)
                out.add_number(width, sqltype, false);
            break;
        case 'f':
            // Looked at before the file name, so "%fps" is always the frame rate. Skipping two
            // more characters leaves conv on the "s", the last one used up.
            if (conv[1] == 'p' && conv[2] == 's') {
                out.add_number(width, cnt ? cnt->outputs.movie_fps : 0, false);
                conv += 2;
            } else if (filename) {
                out.add_text(width, filename, "KESTAL_FILE");
            }
            break;
        default:
            // Left for strftime; a width given to it is dropped.
            out.add_char('%');
            // "%5Y" goes on as "%Y". "%%" passes through here as a pair, so the second sign does
            // not start a conversion and "%%v" ends up as the text "%v".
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
    // Comes before the length checks: a value refused in an expression is reported even when the
    // text was cut as well.
    if (shell && out.shell_error)
        return out.shell_error;
    // An empty text gives 0 in every mode; a cut one under strict gives 0, or MYSTRFTIME_TOO_LONG
    // for a command.
    if (out.len == 0 || (strict && out.cut))
        return shell && out.cut ? MYSTRFTIME_TOO_LONG : 0;
    size_t n = strftime(s, max, out.buf, tm);
    // After a 0 from strftime the contents of s are undefined, so it is made an empty string
    // again.
    if (n == 0)
        s[0] = '\0';
    if (n == 0 && shell)
        return MYSTRFTIME_TOO_LONG;
    return (long)n;
}

} // namespace

size_t mystrftime(const context* cnt, const image_data* frame, char* s, size_t max,
                  const char* userformat, const struct tm* tm, const char* filename, int sqltype)
{
    // Without a scan expand returns a length or 0 and no error code, so the cast loses nothing.
    return (size_t)expand(cnt, frame, s, max, userformat, tm, filename, sqltype, nullptr,
                          nullptr, false);
}

long mystrftime_shell(const context* cnt, const image_data* frame, char* s, size_t max,
                      const char* userformat, const struct tm* tm, const char* filename,
                      int sqltype, shell_values* values)
{
    int n = 0;
    // Cleared before the first return, so that the list is a valid empty one even when the file
    // name does not fit.
    values->file[0] = values->event_text[0] = '\0';
    values->entries[0] = nullptr;
    if (filename) {
        int len = snprintf(values->file, sizeof(values->file), "KESTAL_FILE=%s", filename);
        if (len < 0 || (size_t)len >= sizeof(values->file))
            return MYSTRFTIME_TOO_LONG;
        // The entries point into the buffers of values itself, so it must stay in place for as
        // long as the list is used.
        values->entries[n++] = values->file;
    }
    if (cnt && cnt->events.text_event_string[0]) {
        snprintf(values->event_text, sizeof(values->event_text), "KESTAL_EVENT_TEXT=%s",
                 cnt->events.text_event_string);
        values->entries[n++] = values->event_text;
    }
    // The null ends the list, as an environment array needs it.
    values->entries[n] = nullptr;
    shell_scan scan;
    return expand(cnt, frame, s, max, userformat, tm, filename, sqltype, nullptr, nullptr, true,
                  &scan);
}

size_t mystrftime_quoted(const context* cnt, const image_data* frame, char* s, size_t max,
                         const char* userformat, const struct tm* tm, const char* filename,
                         int sqltype, mystrftime_quote_fn quote, void* arg)
{
    // Strict, because a text cut in the middle of a quoted value would lose its closing quote.
    return (size_t)expand(cnt, frame, s, max, userformat, tm, filename, sqltype, quote, arg,
                          true);
}
