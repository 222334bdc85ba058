// conf: the option table, the option values of one camera (`config`), loading of the
// main configuration file, thread files and the command line, and writing the files
// back. The main thread loads at start-up; the camera threads and the web control
// change single options at run time through conf_cmdparse.
//
// String options: a string field is none (nullptr) or a heap text of at most 4096
// characters owned by its context. A text replaced by conf_cmdparse is never freed
// while the process runs (another thread may still be reading it): it is kept on a
// list of retired texts that conf_free_retired() releases at shutdown or restart,
// when no other thread is left. The new pointer is published with an atomic store.
#pragma once

#include <cstddef>
#include <string>

#include "conf/config.h"

struct context;

// Where an option's value lives in a context.
typedef void* (*conf_field_fn)(context* cnt);
// Sets an option from text for the context at position `pos` of the list (when that is
// the main context, also for every context after it); returns the position, which the
// `thread` row may move by reallocating the list.
typedef context** (*conf_copy_fn)(context** pos, const char* value, conf_field_fn field);
// Prints an option of the context at list[thread]; see conf_print.
typedef const char* (*conf_print_fn)(context** list, char** str, int param, int thread);

// Value types of the options. A word option is a string option whose value must be
// one of a list of words (or none); it is shown as "string" to the web control.
enum conf_type { CONF_TYPE_BOOL, CONF_TYPE_INT, CONF_TYPE_STRING, CONF_TYPE_WORD, CONF_TYPE_THREAD };

// Option flags.
enum {
    CONF_SECRET = 1,  // a password: shown masked by the web control
    CONF_EXEC = 2,    // runs a command or names a file or device
    CONF_RESTART = 4, // read at camera (or process) start only: a change takes effect at
                      // the next restart
    CONF_PEER = 8,    // decides where data or secrets go: a peer's address, port or URL,
                      // the database, the login sent to a peer
    CONF_ACCESS = 16, // decides who may connect: a server's port, its addresses, its login
    CONF_DELETE = 32, // decides what is deleted
    CONF_URL = 64,    // a URL that may hold user:password@: the password is shown masked
    CONF_PROCESS = 128, // read from the main configuration only: ignored (with a line) in
                        // a camera's file
};
// The classes that the web control changes only behind its own login
// (webcontrol_authentication): commands and paths, peers, access and deletion.
constexpr unsigned int CONF_NEEDS_LOGIN = CONF_EXEC | CONF_PEER | CONF_ACCESS | CONF_DELETE;

// An option's default (see conf_table.inc): the value as a configuration file holds it,
// null for a string option that is unset, and what the value means where it does not
// say so itself, or null.
struct conf_default {
    const char* value;
    const char* meaning;
};

struct config_param {
    const char* param_name;  // null ends the table
    conf_default def;        // the one statement of the option's default
    const char* param_help;  // "#" comment lines, without the default (see conf_help)
    unsigned int main_thread; // 1: process-wide option
    conf_field_fn conf_value;
    conf_copy_fn copy;
    conf_print_fn print;
    int min, max;             // bounds of an int option; both 0: any value
    const char* const* words; // the words a word option accepts, null-terminated
    unsigned int flags;       // CONF_* flags
};

extern const config_param config_params[];
// The options of a camera as the table's defaults set them (conf_defaults); its texts
// are the table's own.
extern const config conf_template;

// Sets every option of the context (its conf, its tracking settings, daemon) to its
// row's default. String options then point at the table's texts: malloc_strings gives
// the context its own copies.
void conf_defaults(context* cnt);
// The help text of option `param` as it is written before the option and shown by the
// web control: the row's help followed by its default, "Default 17." or "Default:
// unset (syslog).", on the help's last line while that stays within 74 columns, else on
// a line of its own. The `thread` row has no default sentence. Lives as long as the
// process.
const char* conf_help(int param);

// Loads defaults, the command line, the main file and the thread files into the list
// (which holds the main context with conf.argc/argv set); returns the new list.
context** conf_load(context** list);
// Sets option `name` from `value` (null: no value) at list position `pos` (a pointer
// into cnt_list: the list head for the main context and all cameras, or one camera's
// slot). Returns the position, moved when the list was reallocated.
context** conf_cmdparse(context** pos, const char* name, const char* value);
// "bool", "int", "string" or "unknown" for the row's value type.
const char* config_type(const config_param* row);
conf_type config_type_of(const config_param* row);
// Index of option `name` (case ignored), or -1.
int conf_find(const char* name);
// Checks `value` (null: none) for option row `param` without setting it: 0 when it is
// acceptable, else -1 with the reason ("threshold: 0 is out of bounds ...") in msg.
// Numbers are parsed as strtol does; words are matched ignoring case.
int conf_check(int param, const char* value, char* msg, size_t msglen);
// Sets option row `param` at list position `pos` (see conf_cmdparse) after conf_check;
// 0 on success, -1 (value unchanged, reason in msg) when the value is refused. Not for
// the `thread` row.
int conf_set(context** pos, int param, const char* value, char* msg, size_t msglen);
// The value of option `param` of list[thread] as text for display: the context's own
// value, or the main context's when it has none of its own; nullptr when unset.
// Secrets are masked ("********"), and so is the password of a URL option. `buf` may
// hold the text; a masked URL that does not fit in it is shown as "********".
const char* conf_value_text(context** list, int param, int thread, char* buf, size_t buflen);
// The mask that stands for a secret wherever it is shown.
inline constexpr const char* CONF_MASK = "********";
// `url` with the password of its user:password@ part replaced by CONF_MASK, into
// out[n]; false when it does not fit. A URL without a password is copied as it is.
bool conf_url_masked(const char* url, char* out, size_t n);
// True when the URL's password part is CONF_MASK itself (a masked value sent back).
bool conf_url_password_masked(const char* url);
// Gives a byte-copied context its own copies of every string option.
void malloc_strings(context* cnt);
// Frees every string option of a context and sets it to none.
void conf_free_strings(context* cnt);
// Releases the texts retired by run-time option changes; call only when no other
// thread can read options (shutdown, restart).
void conf_free_retired();
// Writes one configuration file per context of the list.
void conf_print(context** list);
// Logs one ERR line for each option that is set but that this build does not serve
// (a database type other than mysql, database_busy_timeout), per context of the list.
void conf_report_unserved(context** list);
// Prints the usage text and exits with status 1.
[[noreturn]] void usage();
// The usage text itself (also the source of the manual page).
std::string usage_text();
// The folder whose kestal/ holds the system-wide configuration: PREFIX/etc for a binary
// installed as PREFIX/bin/kestal, /etc for /usr/bin/kestal, else the configured one.
std::string conf_sysconfdir();

// Print functions of the table.
const char* print_bool(context** list, char** str, int param, int thread);
const char* print_int(context** list, char** str, int param, int thread);
const char* print_string(context** list, char** str, int param, int thread);
const char* print_thread(context** list, char** str, int param, int thread);
