// The option table, loading of the configuration files and the command line, and
// writing the files back.
#include "conf/conf.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"

static context** copy_bool(context** pos, const char* value, conf_field_fn field);
static context** copy_int(context** pos, const char* value, conf_field_fn field);
static context** copy_string(context** pos, const char* value, conf_field_fn field);
static context** copy_word(context** pos, const char* value, conf_field_fn field);
static context** config_thread(context** pos, const char* value, conf_field_fn field);

#include "conf/conf_table.inc"

// The head of the list being loaded (and, after loading, of the list in use): the
// `thread` option acts only there and grows it.
static context** conf_list_head = nullptr;

// Replaced option texts, kept until no other thread can be reading them.
// Never destroyed, so that the texts stay reachable until they are freed, also while
// the process exits.
static kestal_mutex retired_lock;
static std::vector<char*>& retired_texts GUARDED_BY(retired_lock) = *new std::vector<char*>;
static size_t retired_bytes GUARDED_BY(retired_lock) = 0;
// Most bytes of replaced texts kept: beyond it text options no longer change until the
// next restart, so that a client repeating changes cannot use up the memory.
static constexpr size_t CONF_RETIRED_MAX = 16u << 20;

static void retire_text(char* text)
{
    if (!text)
        return;
    lock_hold guard(retired_lock);
    retired_texts.push_back(text);
    retired_bytes += strlen(text) + 1;
}

static bool retired_full()
{
    lock_hold guard(retired_lock);
    return retired_bytes > CONF_RETIRED_MAX;
}

void conf_free_retired()
{
    lock_hold guard(retired_lock);
    for (char* t : retired_texts)
        free(t);
    retired_texts.clear();
    retired_texts.shrink_to_fit();
    retired_bytes = 0;
}

conf_type config_type_of(const config_param* row)
{
    if (row->copy == copy_bool)
        return CONF_TYPE_BOOL;
    if (row->copy == copy_int)
        return CONF_TYPE_INT;
    if (row->copy == copy_string)
        return CONF_TYPE_STRING;
    if (row->copy == copy_word)
        return CONF_TYPE_WORD;
    return CONF_TYPE_THREAD;
}

const char* config_type(const config_param* row)
{
    switch (config_type_of(row)) {
    case CONF_TYPE_BOOL:
        return "bool";
    case CONF_TYPE_INT:
        return "int";
    case CONF_TYPE_STRING:
    case CONF_TYPE_WORD:
        return "string";
    default:
        return "unknown";
    }
}

static bool is_string_row(const config_param& row)
{
    return row.copy == copy_string || row.copy == copy_word;
}

int conf_find(const char* name)
{
    if (!name)
        return -1;
    for (int i = 0; config_params[i].param_name; i++)
        if (strncasecmp(name, config_params[i].param_name, 305) == 0)
            return i;
    return -1;
}

// ---- value types ----

// The contexts a set at `pos` reaches: the context itself, and when it is the main
// context every context after it.
template <class F>
static void for_each_target(context** pos, F&& set)
{
    bool main_context = pos[0]->threadnr == 0;
    for (context** p = pos; *p; p++) {
        set(*p);
        if (!main_context)
            break;
    }
}

// The spellings of on and off.
static const char* const bool_on[] = {"on", "yes", "true", "1", nullptr};
static const char* const bool_off[] = {"off", "no", "false", "0", nullptr};

static bool in_words(const char* const* words, const char* value)
{
    for (const char* const* w = words; *w; w++)
        if (strcasecmp(*w, value) == 0)
            return true;
    return false;
}

// 1 for a spelling of on, 0 for one of off, -1 for any other text.
static int parse_bool(const char* value)
{
    if (in_words(bool_on, value))
        return 1;
    return in_words(bool_off, value) ? 0 : -1;
}

// A whole decimal number of an int (an optional sign, then digits only) into *out.
static bool parse_int(const char* value, long* out)
{
    const char* digits = value + (*value == '-' || *value == '+');
    if (!*digits || strspn(digits, "0123456789") != strlen(digits))
        return false;
    errno = 0;
    long v = strtol(value, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *out = v;
    return true;
}

// The canonical spelling of `value` among the row's words, or null.
static const char* find_word(const config_param& row, const char* value)
{
    for (const char* const* w = row.words; w && *w; w++)
        if (strcasecmp(*w, value) == 0)
            return *w;
    return nullptr;
}

int conf_check(int param, const char* value, char* msg, size_t msglen)
{
    const config_param& row = config_params[param];
    if (value) {
        // A line break would end the line in a written file and start another option
        // there; other control characters have no use in any option.
        for (const char* c = value; *c; c++) {
            if ((unsigned char)*c < 0x20 && *c != '\t') {
                snprintf(msg, msglen, "%s: control characters are not allowed in a value",
                         row.param_name);
                return -1;
            }
        }
    }
    if (row.copy == copy_bool && value && parse_bool(value) < 0) {
        snprintf(msg, msglen,
                 "%s: \"%.100s\" is neither on nor off (on, yes, true or 1; off, no, false or 0)",
                 row.param_name, value);
        return -1;
    }
    long v = 0;
    if (row.copy == copy_int && value && !parse_int(value, &v)) {
        snprintf(msg, msglen, "%s: \"%.100s\" is not a whole number", row.param_name, value);
        return -1;
    }
    if (row.copy == copy_int && value && (row.min || row.max)) {
        if (v < row.min || v > row.max) {
            snprintf(msg, msglen, "%s: %s is out of bounds (%d to %d)", row.param_name, value,
                     row.min, row.max);
            return -1;
        }
    }
    if (strcmp(row.param_name, "log_type") == 0 && value && *value && !get_log_type(value)) {
        // The logger takes a type by its first three letters.
        snprintf(msg, msglen,
                 "%s: unknown value \"%.100s\" (one of COR, STR, ENC, NET, DBL, EVT, TRK, VID, "
                 "ALL)",
                 row.param_name, value);
        return -1;
    }
    if (row.copy == copy_word && value && *value && !find_word(row, value)) {
        std::string list;
        for (const char* const* w = row.words; *w; w++)
            list += std::string(list.empty() ? "" : ", ") + *w;
        snprintf(msg, msglen, "%s: unknown value \"%.100s\" (one of %s)", row.param_name, value,
                 list.c_str());
        return -1;
    }
    return 0;
}

static context** copy_bool(context** pos, const char* value, conf_field_fn field)
{
    int v = parse_bool(value) == 1 ? 1 : 0; // conf_set has checked the spelling
    for_each_target(pos, [&](context* c) { ((conf_word<int>*)field(c))->store(v); });
    return pos;
}

static context** copy_int(context** pos, const char* value, conf_field_fn field)
{
    int v = (int)strtol(value, nullptr, 10);
    // The value's first 32 bits: for the one unsigned long option (frequency) these are
    // its low bits.
    for_each_target(pos, [&](context* c) { ((conf_word<int>*)field(c))->store(v); });
    return pos;
}

static context** copy_string(context** pos, const char* value, conf_field_fn field)
{
    for_each_target(pos, [&](context* c) {
        const char* now = *(conf_word<char*>*)field(c);
        if ((!now && (!value || !*value)) || (now && value && strncmp(now, value, 4096) == 0))
            return; // the same text: nothing to replace
        char* old = ((conf_word<char*>*)field(c))->exchange(mystrdup(value));
        // A camera thread may still be reading the old text.
        retire_text(old);
    });
    return pos;
}

// A word option stores the word in its canonical spelling; conf_set has checked it.
static context** copy_word(context** pos, const char* value, conf_field_fn field)
{
    for (int i = 0; config_params[i].param_name; i++) {
        const config_param& row = config_params[i];
        if (row.conf_value == field) {
            const char* w = find_word(row, value);
            return copy_string(pos, w ? w : value, field);
        }
    }
    return copy_string(pos, value, field);
}

void conf_defaults(context* cnt)
{
    for (int i = 0; config_params[i].param_name; i++) {
        const config_param& row = config_params[i];
        const char* v = row.def.value;
        void* field = row.conf_value ? row.conf_value(cnt) : nullptr;
        switch (config_type_of(&row)) {
        case CONF_TYPE_BOOL:
            ((conf_word<int>*)field)->store(v && parse_bool(v) == 1);
            break;
        case CONF_TYPE_INT:
            // as copy_int stores it: the first 32 bits of the field
            ((conf_word<int>*)field)->store(v ? (int)strtol(v, nullptr, 10) : 0);
            break;
        case CONF_TYPE_STRING:
        case CONF_TYPE_WORD:
            ((conf_word<char*>*)field)->store((char*)v);
            break;
        case CONF_TYPE_THREAD:
            break;
        }
    }
}

static config conf_template_from_rows()
{
    std::unique_ptr<context> scratch(new context());
    conf_defaults(scratch.get());
    return scratch->conf;
}

const config conf_template = conf_template_from_rows();

// The sentence that states the row's default.
static std::string default_sentence(const config_param& row)
{
    std::string s = row.def.value ? std::string("Default ") + row.def.value : "Default: unset";
    if (row.def.meaning)
        s += std::string(" (") + row.def.meaning + ")";
    return s + ".";
}

// The default sentence joins the help's last line while that stays within this width.
static constexpr size_t CONF_HELP_WIDTH = 74;

static std::string help_with_default(const config_param& row)
{
    std::string help = row.param_help ? row.param_help : "";
    if (config_type_of(&row) == CONF_TYPE_THREAD)
        return help;
    std::string sentence = default_sentence(row);
    size_t last = help.rfind('\n');
    size_t last_len = help.size() - (last == std::string::npos ? 0 : last + 1);
    if (last_len + 1 + sentence.size() <= CONF_HELP_WIDTH)
        return help + " " + sentence;
    return help + "\n# " + sentence; // a line of its own, never broken: a value stays whole
}

const char* conf_help(int param)
{
    static const std::vector<std::string> helps = [] {
        std::vector<std::string> all;
        for (int i = 0; config_params[i].param_name; i++)
            all.push_back(help_with_default(config_params[i]));
        return all;
    }();
    return helps[(size_t)param].c_str();
}

int conf_set(context** pos, int param, const char* value, char* msg, size_t msglen)
{
    const config_param& row = config_params[param];
    if (conf_check(param, value, msg, msglen) != 0)
        return -1;
    if (is_string_row(row) && value && *value && retired_full()) {
        snprintf(msg, msglen,
                 "%s: text options have been changed too often since the start; restart the "
                 "daemon to change more",
                 row.param_name);
        return -1;
    }
    if (is_string_row(row))
        row.copy(pos, value ? value : "", row.conf_value);
    else if (value && row.copy != config_thread)
        row.copy(pos, value, row.conf_value);
    return 0;
}

const char* conf_value_text(context** list, int param, int thread, char* buf, size_t buflen)
{
    const config_param& row = config_params[param];
    const char* v = row.print(list, nullptr, param, thread);
    if (!v && thread != 0)
        v = row.print(list, nullptr, param, 0);
    if (v && (row.flags & CONF_SECRET))
        return CONF_MASK;
    if (v && (row.flags & CONF_URL))
        return conf_url_masked(v, buf, buflen) ? buf : CONF_MASK;
    if (v && row.copy == copy_int) {
        // print_int's buffer is per thread; copy it out so two values can be shown
        snprintf(buf, buflen, "%s", v);
        return buf;
    }
    return v;
}

// Where the password of a URL's user:password@ part lies: [*from, *to), or false when
// it has none. The user part runs from "://" to the last "@" (a password may hold "@"
// or "/"), the password from the first ":" in it.
static bool url_password(const char* url, const char** from, const char** to)
{
    if (!url)
        return false;
    const char* user = strstr(url, "://");
    user = user ? user + 3 : url;
    const char* at = strrchr(user, '@');
    if (!at)
        return false;
    const char* colon = (const char*)memchr(user, ':', (size_t)(at - user));
    if (!colon)
        return false;
    *from = colon + 1;
    *to = at;
    return true;
}

bool conf_url_masked(const char* url, char* out, size_t n)
{
    const char *from, *to;
    int len = url_password(url, &from, &to)
                  ? snprintf(out, n, "%.*s%s%s", (int)(from - url), url, CONF_MASK, to)
                  : snprintf(out, n, "%s", url ? url : "");
    return len >= 0 && (size_t)len < n;
}

bool conf_url_password_masked(const char* url)
{
    const char *from, *to;
    return url_password(url, &from, &to) && (size_t)(to - from) == strlen(CONF_MASK) &&
           strncmp(from, CONF_MASK, (size_t)(to - from)) == 0;
}

void malloc_strings(context* cnt)
{
    for (int i = 0; config_params[i].param_name; i++) {
        if (!is_string_row(config_params[i]))
            continue;
        conf_word<char*>* slot = (conf_word<char*>*)config_params[i].conf_value(cnt);
        *slot = mystrdup(*slot);
    }
}

void conf_free_strings(context* cnt)
{
    for (int i = 0; config_params[i].param_name; i++) {
        if (!is_string_row(config_params[i]))
            continue;
        conf_word<char*>* slot = (conf_word<char*>*)config_params[i].conf_value(cnt);
        free(*slot);
        *slot = nullptr;
    }
}

// ---- files ----

static context** conf_process(context** pos, FILE* fp, const char* filename);

static context** config_thread(context** pos, const char* value, conf_field_fn)
{
    if (pos != conf_list_head || pos[0]->threadnr != 0)
        return pos;
    FILE* fp = value ? fopen(value, "r") : nullptr;
    if (!fp) {
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Thread config file %s not found", __func__,
                   value ? value : "");
        return pos;
    }

    int count = 0;
    while (pos[count])
        count++;
    context** list = (context**)myrealloc(pos, sizeof(context*) * (count + 2), "config_thread");
    context* cnt = new context(*list[0]);
    malloc_strings(cnt);
    list[count] = cnt;
    list[count + 1] = nullptr;
    snprintf(cnt->conf_filename, sizeof(cnt->conf_filename), "%.4095s", value);
    conf_list_head = list;

    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Processing config file %s", __func__, value);
    conf_process(list + count, fp, value);
    fclose(fp);
    return list;
}

// Where the line being read comes from, for the messages of refused values; empty
// outside conf_process. Only the main thread reads files.
static const char* conf_source_file = nullptr;
static int conf_source_line = 0;

context** conf_cmdparse(context** pos, const char* name, const char* value)
{
    if (!name)
        return pos;
    int i = conf_find(name);
    if (i < 0) {
        if (conf_source_file)
            kestal_log(WRN, TYPE_ALL, NO_ERRNO,
                       "%s: Unknown config option \"%s\" (%s line %d) - check its spelling "
                       "against the example configuration",
                       __func__, name, conf_source_file, conf_source_line);
        else
            kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Unknown config option \"%s\"", __func__,
                       name);
        return pos;
    }
    const config_param& row = config_params[i];
    if ((row.flags & CONF_PROCESS) && conf_source_file && pos != conf_list_head) {
        // Read from the main context only: in a camera's file it would do nothing.
        kestal_log(WRN, TYPE_ALL, NO_ERRNO,
                   "%s: %s line %d: %s is a setting of the whole process, read from the main "
                   "configuration file only; ignored in a camera's file",
                   __func__, conf_source_file, conf_source_line, row.param_name);
        return pos;
    }
    if (row.copy == config_thread)
        return config_thread(pos, value, row.conf_value);
    char msg[512];
    if (conf_set(pos, i, value, msg, sizeof(msg)) != 0) {
        if (conf_source_file)
            kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: %s line %d: %s; the option keeps its value",
                       __func__, conf_source_file, conf_source_line, msg);
        else
            kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: %s; the option keeps its value", __func__,
                       msg);
    }
    return pos;
}

// Reads a configuration file into the context at `pos` (and, from the list head, into
// every context). Returns the position, moved when a `thread` line grew the list.
static context** conf_process(context** pos, FILE* fp, const char* filename)
{
    // Where pos stands within the list, so that it can be found again after a
    // `thread` line has reallocated the list.
    ptrdiff_t offset = pos - conf_list_head;
    const char* outer_file = conf_source_file;
    int outer_line = conf_source_line;
    conf_source_file = filename;
    conf_source_line = 0;
    char line[4096];
    while (fgets(line, sizeof(line), fp)) {
        conf_source_line++;
        if (line[0] == '#' || line[0] == ';' || strlen(line) <= 1)
            continue;
        size_t len = strlen(line);
        while (len > 0 && strchr(" \t\r\n", line[len - 1]))
            line[--len] = '\0';
        if (len == 0)
            continue;

        char* name = line;
        while (*name == ' ' || *name == '\t')
            name++;
        char* sep = name + strcspn(name, " \t=");
        char* value = nullptr;
        if (*sep) {
            *sep = '\0';
            value = sep + 1;
            value += strspn(value, " \t=\r\n");
            size_t vlen = strlen(value);
            if (vlen >= 2 && ((value[0] == '"' && value[vlen - 1] == '"') ||
                              (value[0] == '\'' && value[vlen - 1] == '\''))) {
                value[vlen - 1] = '\0';
                value++;
            } else if (strstr(value, " #") || strstr(value, "\t#")) {
                // Often meant as a trailing comment; it stays part of the value.
                kestal_log(WRN, TYPE_ALL, NO_ERRNO,
                           "%s: %s line %d: the value of %s holds \" #\", which is part of "
                           "the value: a comment must stand on a line of its own (quote the "
                           "value to keep it)",
                           "conf_process", filename, conf_source_line, name);
            }
        }
        if (!*name)
            continue;
        context** newpos = conf_cmdparse(conf_list_head + offset, name, value);
        offset = newpos - conf_list_head;
        conf_source_file = filename; // a thread file read meanwhile has reset it
    }
    conf_source_file = outer_file;
    conf_source_line = outer_line;
    return conf_list_head + offset;
}

// ---- command line ----

// Sets option `name` of one context through the table, as a line of its file would.
static void conf_set_one(context* cnt, const char* name, const char* value)
{
    context* one[2] = {cnt, nullptr};
    char msg[512];
    int i = conf_find(name);
    if (i >= 0 && conf_set(one, i, value, msg, sizeof(msg)) != 0)
        kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: command line: %s", __func__, msg);
}

// The switches of the command line that name files or logging, which win over the main
// configuration file and are set once it has been read: kept here meanwhile.
struct cmdline_values {
    char pid_file[4096] = {};
    char log_file[4096] = {};
    char log_type_str[6] = {};
    int log_level = -1;
};

// Reads the command line into the context at `thread` of the list; the main context
// (thread -1) takes the file and logging switches into `main_values`.
static void conf_cmdline(context* cnt, int thread, cmdline_values* main_values)
{
    int argc = cnt->conf.argc;
    char** argv = cnt->conf.argv;
    if (!argv)
        return;
    int c;
    while ((c = getopt(argc, argv, "bc:d:hmns?p:k:l:")) != -1) {
        switch (c) {
        case 'b':
            conf_set_one(cnt, "daemon", "on");
            break;
        case 'n':
            conf_set_one(cnt, "daemon", "off");
            break;
        case 's':
            conf_set_one(cnt, "setup_mode", "on");
            break;
        case 'm':
            cnt->detect.pause = 1;
            break;
        case 'c':
            if (thread == -1)
                snprintf(cnt->conf_filename, sizeof(cnt->conf_filename), "%.4095s", optarg);
            break;
        case 'd': {
            if (thread != -1)
                break;
            long level;
            if (parse_int(optarg, &level) && level >= 1 && level <= 9)
                main_values->log_level = (int)level;
            else
                kestal_log(WRN, TYPE_ALL, NO_ERRNO,
                           "%s: -d %s is not a log level (1 to 9); ignored, the configured "
                           "log_level holds",
                           __func__, optarg);
            break;
        }
        case 'k': {
            if (thread != -1)
                break;
            if (get_log_type(optarg))
                snprintf(main_values->log_type_str, sizeof(main_values->log_type_str), "%.5s",
                         optarg);
            else
                kestal_log(WRN, TYPE_ALL, NO_ERRNO,
                           "%s: -k %s is not a log type (COR, STR, ENC, NET, DBL, EVT, TRK, "
                           "VID or ALL); ignored, the configured log_type holds",
                           __func__, optarg);
            break;
        }
        case 'l':
            if (thread == -1)
                snprintf(main_values->log_file, sizeof(main_values->log_file), "%.4095s",
                         optarg);
            break;
        case 'p':
            if (thread == -1)
                snprintf(main_values->pid_file, sizeof(main_values->pid_file), "%.4095s",
                         optarg);
            break;
        default:
            usage();
        }
    }
    optind = 1;
}

// Opens a candidate main file; its path goes into `path` either way.
static FILE* open_candidate(char* path, size_t n, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
static FILE* open_candidate(char* path, size_t n, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(path, n, fmt, ap);
    va_end(ap);
    return fopen(path, "r");
}

context** conf_load(context** list)
{
    context* main_cnt = list[0];
    conf_defaults(main_cnt);
    malloc_strings(main_cnt);
    main_cnt->conf_filename[0] = '\0';
    cmdline_values main_values;
    conf_list_head = list;

    conf_cmdline(main_cnt, -1, &main_values);

    char filename[4096];
    FILE* fp = nullptr;
    if (main_cnt->conf_filename[0]) {
        snprintf(filename, sizeof(filename), "%s", main_cnt->conf_filename);
        fp = fopen(filename, "r");
        if (!fp) {
            // A file the user named and that cannot be read is a mistake to report, not
            // a reason to run on the defaults (which would open /dev/video0).
            kestal_log(EMG, TYPE_ALL, SHOW_ERRNO,
                       "%s: Configfile %s given with -c cannot be read - check the path and "
                       "its permissions", __func__, filename);
            exit(1);
        }
    }
    if (!fp) {
        char* cwd = get_current_dir_name();
        if (!cwd) {
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Error get_current_dir_name", __func__);
            exit(-1);
        }
        fp = open_candidate(filename, 4096, "%.4000s/kestal.conf", cwd);
        free(cwd);
    }
    if (!fp) {
        const char* home = getenv("HOME");
        if (home)
            fp = open_candidate(filename, 4096, "%.4000s/.kestal/kestal.conf", home);
    }
    if (!fp)
        fp = open_candidate(filename, 4096, "%s/kestal/kestal.conf", conf_sysconfdir().c_str());

    if (fp) {
        snprintf(main_cnt->conf_filename, sizeof(main_cnt->conf_filename), "%s", filename);
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Processing thread 0 - config file %s", __func__,
                   filename);
        list = conf_process(list, fp, filename);
        fclose(fp);
    } else {
        kestal_log(WRN, TYPE_ALL, SHOW_ERRNO, "%s: could not open configfile %s", __func__,
                   filename);
        kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Not config file to process using default values",
                   __func__);
    }
    list = conf_list_head;
    main_cnt = list[0];

    for (int i = 0; list[i]; i++)
        conf_cmdline(list[i], i, &main_values);

    if (main_values.pid_file[0])
        conf_set_one(main_cnt, "process_id_file", main_values.pid_file);
    if (main_values.log_file[0])
        conf_set_one(main_cnt, "logfile", main_values.log_file);
    if (main_values.log_type_str[0])
        conf_set_one(main_cnt, "log_type", main_values.log_type_str);
    if (main_values.log_level != -1) {
        char level[16];
        snprintf(level, sizeof(level), "%d", main_values.log_level);
        conf_set_one(main_cnt, "log_level", level);
    }
    return list;
}

// ---- printing ----

const char* print_bool(context** list, char**, int param, int thread)
{
    int v = *(conf_word<int>*)config_params[param].conf_value(list[thread]);
    if (thread != 0 && v == *(conf_word<int>*)config_params[param].conf_value(list[0]))
        return nullptr;
    return v ? "on" : "off";
}

const char* print_int(context** list, char**, int param, int thread)
{
    static thread_local char buf[20];
    int v = *(conf_word<int>*)config_params[param].conf_value(list[thread]);
    if (thread != 0 && v == *(conf_word<int>*)config_params[param].conf_value(list[0]))
        return nullptr;
    snprintf(buf, sizeof(buf), "%d", v);
    return buf;
}

const char* print_string(context** list, char**, int param, int thread)
{
    const char* v = *(conf_word<char*>*)config_params[param].conf_value(list[thread]);
    if (thread == 0)
        return v;
    const char* main_v = *(conf_word<char*>*)config_params[param].conf_value(list[0]);
    if (!main_v || !v)
        return v;
    return strcmp(main_v, v) == 0 ? nullptr : v;
}

const char* print_thread(context** list, char** str, int, int thread)
{
    if (!str || thread != 0)
        return nullptr;
    std::string text;
    for (int i = 1; list[i]; i++) {
        text += "thread ";
        text += list[i]->conf_filename;
        text += "\n";
    }
    *str = (char*)mymalloc(text.size() + 1);
    memcpy(*str, text.c_str(), text.size() + 1);
    return nullptr;
}

// A value that would not read back as it is: blanks at either end are stripped by the
// reader, and a value quoted on both sides loses its quotes. In double quotes it reads
// back whole.
static bool needs_quotes(const char* v)
{
    size_t n = strlen(v);
    if (n == 0)
        return false;
    if (strchr(" \t", v[0]) || strchr(" \t", v[n - 1]))
        return true;
    return n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0];
}

// Opens configuration file `name` for writing: created 0600 when it is new (it may
// hold passwords), missing folders made, never through a symbolic link (a link planted
// in its place is refused, not followed), and only a regular file. -1 after a message.
static int open_conf_file(const char* name)
{
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(name, flags, 0600);
    if (fd < 0 && errno == ENOENT && create_path(name) == 0)
        fd = open(name, flags, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                       "%s: %s is a symbolic link; not written (name the file it points to)",
                       "conf_print", name);
        else
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: cannot open %s for writing", "conf_print",
                       name);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: %s is not a regular file; not written",
                   "conf_print", name);
        close(fd);
        return -1;
    }
    return fd;
}

// Replaces the contents of the open file `fd` by `text`: written over the old contents
// from the start and then cut to its length, so that it needs no more room on the disk
// than the old file had, up to that size. False after a message.
static bool write_conf_file(int fd, const char* name, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    if (done < text.size() || ftruncate(fd, (off_t)text.size()) != 0) {
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: writing %s failed; the file may be incomplete",
                   "conf_print", name);
        return false;
    }
    return true;
}

// The text of the configuration file of list[t].
static std::string conf_text(context** list, int t)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* conffile = open_memstream(&buf, &size);
    if (!conffile)
        return {};
    const char* name = list[t]->conf_filename;
    fprintf(conffile, "# %s\n", name);
    fprintf(conffile, "#\n# This config file was generated by kestal " KESTAL_VERSION "\n");
    fprintf(conffile, "\n\n");
    for (int i = 0; config_params[i].param_name; i++) {
        const config_param& row = config_params[i];
        if (t != 0 && (row.flags & CONF_PROCESS))
            continue; // a camera's file would not be read for it
        const char* value = row.print(list, nullptr, i, t);
        if (value) {
            fprintf(conffile, "%s\n", conf_help(i));
            if (needs_quotes(value))
                fprintf(conffile, "%s \"%s\"\n\n", row.param_name, value);
            else
                fprintf(conffile, "%s %s\n\n", row.param_name, value);
            continue;
        }
        if (t != 0 && is_string_row(row) && !*(conf_word<char*>*)row.conf_value(list[t]) &&
            *(conf_word<char*>*)row.conf_value(list[0])) {
            // Unset on purpose in the thread file while the main file sets it: the
            // bare name unsets it again when the file is read back.
            fprintf(conffile, "%s\n%s\n\n", conf_help(i), row.param_name);
            continue;
        }
        char* text = nullptr;
        row.print(list, &text, i, t);
        if (text) {
            fprintf(conffile, "%s\n", conf_help(i));
            fprintf(conffile, "%s\n", text);
            if (!*text)
                fprintf(conffile, "; thread %s/kestal/thread1.conf\n", conf_sysconfdir().c_str());
            free(text);
        } else if (t == 0) {
            fprintf(conffile, "%s\n", conf_help(i));
            fprintf(conffile, "; %s value\n\n", row.param_name);
        }
    }
    fprintf(conffile, "\n");
    fclose(conffile);
    std::string out(buf, size);
    free(buf);
    return out;
}

void conf_print(context** list)
{
    for (int t = 0; list[t]; t++) {
        const char* name = list[t]->conf_filename;
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Writing config file to %s", __func__, name);
        int fd = open_conf_file(name);
        if (fd < 0)
            continue;
        write_conf_file(fd, name, conf_text(list, t));
        if (close(fd) != 0)
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: closing %s failed", __func__, name);
    }
}

// The default of the option a switch sets, as the usage text states it: "6 / NTC", or
// for an unset one what that means ("ALL").
static std::string switch_default(const char* option)
{
    const conf_default& d = config_params[conf_find(option)].def;
    if (!d.value)
        return d.meaning ? d.meaning : "unset";
    return d.meaning ? std::string(d.value) + " / " + d.meaning : std::string(d.value);
}

std::string usage_text()
{
    std::string t;
    t += "kestal Version " KESTAL_VERSION "\n";
    t += "\nusage:\tkestal [options]\n";
    t += "\n";
    t += "Possible options:\n\n";
    t += "-b\t\t\tRun in background (daemon) mode.\n";
    t += "-n\t\t\tRun in non-daemon mode.\n";
    t += "-s\t\t\tRun in setup mode.\n";
    t += "-c config\t\tFull path and filename of config file.\n";
    t += "-d level\t\tLog level (1-9) (EMG, ALR, CRT, ERR, WRN, NTC, INF, DBG, ALL). default: " +
         switch_default("log_level") + ".\n";
    t += "-k type\t\t\tType of log (COR, STR, ENC, NET, DBL, EVT, TRK, VID, ALL). default: " +
         switch_default("log_type") + ".\n";
    t += "-p process_id_file\tFull path and filename of process id file (pid file).\n";
    t += "-l log file \t\tFull path and filename of log file.\n";
    t += "-m\t\t\tDisable motion detection at startup.\n";
    t += "-h\t\t\tShow this screen.\n";
    t += "\n";
    t += "Exit status:\n";
    t += "0\tstopped when asked: SIGTERM, SIGINT, SIGQUIT or the web control's quit;\n";
    t += "\tor the configuration names no camera (the log says so).\n";
    t += "1\tcould not start or go on: a bad switch (also -h), a config file named\n";
    t += "\twith -c that cannot be read, a log or process id file that cannot be\n";
    t += "\tcreated, a process id file held by a running kestal, no memory left.\n";
    t += "2\tevery camera ended after a fatal error (the log says which).\n";
    t += "255\tthe current directory cannot be determined.\n";
    t += "\n";
    t += "Kestal is configured using a config file only. If none is supplied,\n";
    t += "it will read kestal.conf from current directory, ~/.kestal or ";
    t += conf_sysconfdir();
    t += "/kestal.\n\n";
    t += "\n";
    return t;
}

void usage()
{
    fputs(usage_text().c_str(), stdout);
    fflush(stdout);
    exit(1);
}

std::string conf_sysconfdir()
{
    // The binary follows its install prefix: PREFIX/bin/kestal reads PREFIX/etc, and
    // /usr/bin/kestal reads /etc (ROOT/usr/bin/kestal, unpacked below ROOT, reads
    // ROOT/etc). Elsewhere (a build folder) the configured one holds.
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string path(exe);
        const std::string tail = "/bin/kestal";
        if (path.size() > tail.size() &&
            path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
            std::string prefix = path.substr(0, path.size() - tail.size());
            const std::string usr = "/usr";
            if (prefix.size() >= usr.size() &&
                prefix.compare(prefix.size() - usr.size(), usr.size(), usr) == 0)
                return prefix.substr(0, prefix.size() - usr.size()) + "/etc";
            return prefix + "/etc";
        }
    }
    return KESTAL_SYSCONFDIR;
}

void conf_report_unserved(context** list)
{
    for (int i = 0; list && list[i]; i++) {
        const config& c = list[i]->conf;
        const char* file = list[i]->conf_filename[0] ? list[i]->conf_filename : "the defaults";
        const char* type = c.database_type;
        if (type && *type && strcasecmp(type, "mysql") != 0)
            kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                       "%s: database_type %s (%s) is not served by this build - only mysql; no "
                       "database rows are written",
                       __func__, type, file);
        if (c.database_busy_timeout != 0)
            kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                       "%s: database_busy_timeout %d (%s) has no effect: the mysql connection "
                       "uses its own time-outs",
                       __func__, (int)c.database_busy_timeout, file);
    }
}
