// Placeholder until the option table lands.
#include "conf/conf.h"

#include <stdlib.h>
#include <string.h>

#include "core/kestal.h"

const config conf_template = {};
const config_param config_params[] = {{nullptr, nullptr, 0, nullptr, nullptr, nullptr}};

context** conf_load(context** list)
{
    int argc = list[0]->conf.argc;
    char** argv = list[0]->conf.argv;
    list[0]->conf = conf_template;
    list[0]->conf.argc = argc;
    list[0]->conf.argv = argv;
    list[0]->conf.frame_limit = 10;
    list[0]->conf.log_level = 15;
    return list;
}
context** conf_cmdparse(context** pos, const char*, const char*) { return pos; }
const char* config_type(const config_param*) { return "unknown"; }
void malloc_strings(context*) {}
void conf_free_strings(context*) {}
void conf_free_retired() {}
char* mystrdup(const char* from)
{
    if (!from || !*from)
        return nullptr;
    return strndup(from, 4096);
}
char* mystrcpy(char* to, const char* from)
{
    free(to);
    return mystrdup(from);
}
void conf_print(context**) {}
void usage() { exit(1); }
