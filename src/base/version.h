// version: the program's version and the folder of its configuration files, both set
// by the build.
#pragma once

#ifndef KESTAL_VERSION
#define KESTAL_VERSION "0.1"
#endif
#ifndef KESTAL_SYSCONFDIR
#define KESTAL_SYSCONFDIR "/usr/local/etc"
#endif
