#include "event/event.h"

#include "core/kestal.h"

// The handler table arrives with the event handlers; until then events go nowhere.
void event(context*, motion_event, unsigned char*, char*, void*, struct tm*) {}
