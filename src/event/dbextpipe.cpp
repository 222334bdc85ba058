// Database rows of new files and the external encoder pipe.
//
// NOT YET BUILT: these handlers hold their places in the event table and do nothing
// until the database logging and the external pipe are written.
#include "event/event.h"

void event_sqlnewfile(context*, motion_event, unsigned char*, char*, void*, struct tm*) {}
void event_create_extpipe(context*, motion_event, unsigned char*, char*, void*, struct tm*) {}
void event_extpipe_put(context*, motion_event, unsigned char*, char*, void*, struct tm*) {}
void event_extpipe_end(context*, motion_event, unsigned char*, char*, void*, struct tm*) {}
