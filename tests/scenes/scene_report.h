// scene_report: what the events of one camera on one clip mean (false events, an event
// late, missed or ended while the person was still there), and the table of the set.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "scene_clips.h"

namespace scenes {

// How far after the entry an event may start, and how long after the person's exit an
// event that starts still belongs to the person, in seconds.
constexpr double ENTRY_LIMIT = 1.0, EXIT_GRACE = 1.0;

struct Verdict {
    int false_events = 0; // events that started while no person was in the picture, or
                          // ran on into the clip from before it
    bool event_clip = false;
    enum Status { OK, LATE, MISSED, ENDED_EARLY } status = OK;
    double delay = 0;   // event start after the entry (negative: before), seconds
    double early = 0;   // ENDED_EARLY: how long before the exit the event ended
    // The person's event was late, missed or ended too soon.
    bool failed() const { return event_clip && status != OK; }
    // "ok", "2 false", "0.4 s", "late 1.6 s", "missed", "ended 9.5 s early", "1 false, 0.3 s"
    std::string cell() const;
};

// Judges one camera's events on a clip. `starts` and `ends` are the event start and end
// times in seconds, `frame_time(k)` the time at which frame k of the clip was shown;
// an event that started before frame 0 counts (as false) only when it runs on past it.
Verdict judge(const Clip& clip, const std::vector<double>& starts, const std::vector<double>& ends,
              const std::function<double(int)>& frame_time);

// The table: one row a clip, one column a configuration (cells[row][column]), and the
// totals of false events and of late or missed events. `markdown` writes it as a
// Markdown table.
std::string table(const std::vector<const Clip*>& rows, const std::vector<std::string>& columns,
                  const std::vector<std::vector<Verdict>>& cells, bool markdown);

} // namespace scenes
