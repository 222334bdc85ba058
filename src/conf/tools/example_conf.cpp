// Writes the commented example configuration: every option with its help text and its
// default, exactly as the daemon writes configuration files back.
// Usage: kestal-example-conf OUTPUT
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/helpers.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    context** list = (context**)mymalloc(sizeof(context*) * 2);
    list[0] = new context();
    context_init(list[0]);
    list[1] = nullptr;
    conf_defaults(list[0]); // every option, daemon and the tracking settings too
    malloc_strings(list[0]);
    // The example names the state folder that the service unit gives the daemon: a
    // daemon started by the unit (or with -b) runs in / and would write there.
    conf_cmdparse(list, "target_dir", "/var/lib/kestal");
    snprintf(list[0]->conf_filename, sizeof(list[0]->conf_filename), "%s", argv[1]);
    conf_print(list);
    conf_free_strings(list[0]);
    context_destroy(list[0]);
    free(list);
    return 0;
}
