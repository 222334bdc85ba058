#include <stdio.h>
#include <string.h>

#include "conf/conf.h"
#include "core/kestal.h"

int main(int argc, char** argv)
{
    // The long forms that users try first; the single-dash switches are read with the
    // configuration and keep their meaning (-h prints the usage and exits 1).
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(usage_text().c_str(), stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("kestal Version " KESTAL_VERSION "\n");
            return 0;
        }
        if (strcmp(argv[i], "--") == 0)
            break;
    }
    return kestal_main(argc, argv);
}
