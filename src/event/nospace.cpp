/*
 * Limits the log lines about unwritten output, separately for each camera and kind.
 * nospace_skipped logs the first failure and then only counts further ones for a minute;
 * nospace_recovered ends the series after a success. Both work on the pair nospace_logged and
 * nospace_skipped in cnt->outputs: a nonzero time there means that a failure was logged and no
 * success has been reported since.
 */
#include "event/nospace.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/logger.h"
#include "camera/context.h"

namespace {
const char* const kind_name[NOSPACE_KINDS] = {"pictures", "movies", "time-lapse movies"};
constexpr time_t REPORT_INTERVAL = 60; // seconds between two reports of one kind
} // namespace

bool nospace_error(int err) { return err == ENOSPC || err == EDQUOT; }

void nospace_skipped(context* cnt, int kind, const char* func, const char* file, int err)
{
    const time_t now = time(nullptr);
    time_t& logged = cnt->outputs.nospace_logged[kind];
    int& skipped = cnt->outputs.nospace_skipped[kind];
    // Logged at 100, a failure at 159 is only counted and one at 160 is logged again. If the clock
    // was set back, now lies before logged and the line goes out at once, not after the clock has
    // caught up.
    if (logged && now - logged < REPORT_INTERVAL && now >= logged) {
        skipped++;
        return;
    }
    char reason[128];
    const char* text = strerror_r(err, reason, sizeof(reason));
    char more[64] = "";
    if (skipped > 0)
        snprintf(more, sizeof(more), " (and %d more since the last message)", skipped);
    if (nospace_error(err))
        kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                   "%s: %s: %s %s not written%s; %s are skipped until there is room again", func,
                   text, kind == NOSPACE_PICTURE ? "picture" : "movie", file ? file : "", more,
                   kind_name[kind]);
    else
        kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                   "%s: Can't write %s to file %s: %s%s; %s are skipped until they can be "
                   "written again", func, kind == NOSPACE_PICTURE ? "picture" : "movie",
                   file ? file : "", text, more, kind_name[kind]);
    logged = now;
    skipped = 0;
}

void nospace_recovered(context* cnt, int kind)
{
    outputs_state& out = cnt->outputs;
    if (!out.nospace_logged[kind])
        return;
    kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: Writing %s again (%d more skipped)", __func__,
               kind_name[kind], out.nospace_skipped[kind]);
    out.nospace_logged[kind] = 0;
    out.nospace_skipped[kind] = 0;
}
