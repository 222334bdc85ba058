// Fuzzes the conversion specifiers with their shell and SQL quoting. The input is a
// template, a file name and an event text, separated by NUL bytes. Besides memory
// errors it checks what the quoting promises:
// - a command never depends on the contents of an outside text that is not plain: the
//   same command comes out when that text is replaced by another of the same length
//   (so the text reaches the shell only through its environment entry);
// - in a statement whose %f and %C stand inside '...' literals, the values stay inside
//   them: the statement outside its literals is the one a harmless value gives.
// The template is also read as a URL whose password is masked for display.
#include <mysql.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "camera/mystrftime.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "event/dbase.h"

namespace {

bool plain(const std::string& v)
{
    if (v.empty())
        return false;
    for (char c : v)
        if (!isalnum((unsigned char)c) && !strchr("/._+,:=@-", c))
            return false;
    return true;
}

// A text of the same length that is not plain and not a number.
std::string other_text(const std::string& v) { return std::string(v.size(), '\''); }

// The statement with the contents of its string literals left out, or "" when it has
// a literal that does not end. MySQL's reading: '...' and "..." with backslash escapes
// and doubled quotes, `...` with doubled backticks.
std::string outside_literals(const std::string& sql, bool* all_inside = nullptr)
{
    std::string out;
    for (size_t i = 0; i < sql.size(); i++) {
        char c = sql[i];
        if (c != '\'' && c != '"' && c != '`') {
            out += c;
            // a text specifier outside a '...' literal
            if (all_inside && c == '%') {
                size_t j = i + 1;
                while (j < sql.size() && isdigit((unsigned char)sql[j]))
                    j++;
                if (j < sql.size() && (sql[j] == 'C' || (sql[j] == 'f' && sql.compare(j, 3, "fps") != 0)))
                    *all_inside = false;
            }
            continue;
        }
        out += c;
        size_t j = i + 1;
        for (;; j++) {
            if (j >= sql.size())
                return "";
            if (c != '`' && sql[j] == '\\') {
                // a backslash right before a specifier would escape its first character
                if (all_inside && j + 1 < sql.size() && sql[j + 1] == '%')
                    *all_inside = false;
                j++;
                continue;
            }
            if (sql[j] == c) {
                if (j + 1 < sql.size() && sql[j + 1] == c) {
                    j++;
                    continue;
                }
                break;
            }
            if (all_inside && c != '\'' && sql[j] == '%')
                *all_inside = false; // only '...' literals are checked
        }
        out += c;
        i = j;
    }
    return out;
}

// Sets the event's text (%C) as the event's start does, cut to its buffer.
void event_text(context* cnt, const char* text)
{
    snprintf(cnt->events.text_event_string, sizeof(cnt->events.text_event_string), "%s", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static context* cnt = [] {
        set_log_level(EMG);
        context* c = new context();
        context_init(c);
        c->conf = conf_template;
        malloc_strings(c);
        c->events.event_nr = 7;
        // Statements are expanded at the current frame's time: a fixed one, so that two
        // expansions differ only by their values.
        static image_data frame;
        frame.timestamp_tm.tm_year = 113;
        frame.timestamp_tm.tm_mday = 4;
        frame.shot = 3;
        c->current_image = &frame;
        return c;
    }();
    static MYSQL* mysql = mysql_init(nullptr);

    std::string in((const char*)data, size);
    size_t a = in.find('\0');
    std::string format = in.substr(0, a);
    std::string file, text;
    bool has_file = false;
    if (a != std::string::npos) {
        size_t b = in.find('\0', a + 1);
        file = in.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        has_file = true;
        if (b != std::string::npos)
            text = in.substr(b + 1);
    }
    if (format.size() > 8192 || file.size() > 8192 || text.find('\0') != std::string::npos)
        return 0;
    event_text(cnt, text.c_str());
    text = cnt->events.text_event_string; // as far as it fits
    struct tm tm = {};
    tm.tm_year = 113;
    tm.tm_mday = 4;

    // Commands.
    static char s1[4096], s2[4096];
    static shell_values v1, v2;
    const char* f = has_file ? file.c_str() : nullptr;
    long r1 = mystrftime_shell(cnt, cnt->current_image, s1, sizeof(s1), format.c_str(), &tm, f, 3, &v1);
    if (r1 >= 0 && (size_t)r1 != strlen(s1))
        abort();
    std::string file2 = has_file && !plain(file) ? other_text(file) : file;
    std::string text2 = !plain(text) ? other_text(text) : text;
    event_text(cnt, text2.c_str());
    long r2 = mystrftime_shell(cnt, cnt->current_image, s2, sizeof(s2), format.c_str(), &tm,
                               has_file ? file2.c_str() : nullptr, 3, &v2);
    if (r1 != r2 || (r1 > 0 && strcmp(s1, s2) != 0))
        abort(); // the command's text depends on an outside value's contents
    event_text(cnt, text.c_str());

    // Statements.
    cnt->conf.sql_query = mystrcpy(cnt->conf.sql_query, format.c_str());
    static char q1[4096], q2[4096];
    size_t n1 = dbase_expand(cnt, cnt->current_image, mysql, q1, sizeof(q1), f, 1);
    event_text(cnt, text.empty() ? "" : "x");
    size_t n2 = dbase_expand(cnt, cnt->current_image, mysql, q2, sizeof(q2), has_file ? "x" : nullptr, 1);
    bool all_inside = true;
    std::string shape = outside_literals(format, &all_inside);
    if (n1 > 0 && n2 > 0 && all_inside && !shape.empty() &&
        outside_literals(q1) != outside_literals(q2))
        abort(); // a value reached the statement outside its literal

    // URLs shown with their password masked.
    static char masked[4096];
    if (conf_url_masked(format.c_str(), masked, sizeof(masked)) && format != masked &&
        !conf_url_password_masked(masked))
        abort(); // changed, but not to a masked password
    return 0;
}
