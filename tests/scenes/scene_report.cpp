/*
 * Decides which of a camera's events belong to the person in a clip and writes the outcome as
 * text. judge() turns event start and end times into one Verdict; table() gathers the verdicts,
 * taking the words from cell() and the totals from the false event counts and failed(). Event
 * times and frame_time must share one clock, as they are compared directly.
 */
#include "scene_report.h"

#include <stdio.h>

#include <algorithm>

namespace scenes {

namespace {

std::string seconds(double s)
{
    char b[32];
    snprintf(b, sizeof(b), "%.1f s", s);
    return b;
}

} // namespace

std::string Verdict::cell() const
{
    std::string f = false_events ? std::to_string(false_events) + " false" : "";
    // Without an event in the clip, status keeps its default and is not looked at.
    if (!event_clip)
        return f.empty() ? "ok" : f;
    std::string e;
    switch (status) {
    case OK: e = seconds(delay); break;
    case LATE: e = "late " + seconds(delay); break;
    case MISSED: e = "missed"; break;
    case ENDED_EARLY: e = "ended " + seconds(early) + " early"; break;
    }
    return f.empty() ? e : f + ", " + e;
}

Verdict judge(const Clip& clip, const std::vector<double>& starts_in,
              const std::vector<double>& ends_in, const std::function<double(int)>& frame_time)
{
    Verdict v;
    v.event_clip = clip.event;
    std::vector<double> starts = starts_in, ends = ends_in;
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    const double t0 = frame_time(0);
    // An empty range: no time is both at least 0 and at most -1, so in a clip without an event
    // every start from t0 on is false.
    double present0 = 0, present1 = -1;
    if (clip.event) {
        present0 = frame_time(clip.first_visible);
        // gone is held to a frame the clip has. With that frame at 20 s, a start at 20.8 is not
        // false, one at 21.2 is.
        present1 = frame_time(std::min(clip.gone, clip.frames - 1)) + EXIT_GRACE;
    }
    for (double s : starts)
        if (s >= t0 && (s < present0 || s > present1))
            v.false_events++;
    // An event from before the clip that goes on into it is false as well.
    for (double s : starts)
        if (s < t0) {
            // Stays this large when no end follows the start: the event is still running and so
            // reaches into the clip.
            double e = 1e300;
            for (double x : ends)
                if (x >= s) {
                    e = x;
                    break;
                }
            if (e > t0)
                v.false_events++;
        }
    if (!clip.event)
        return v;

    // The event that runs one second after the entry, wherever it started.
    const double entry = frame_time(clip.entry), limit = entry + ENTRY_LIMIT;
    const double exit = frame_time(std::min(clip.gone, clip.frames - 1));
    // Takes the first end at or after s, which relies on ends being sorted.
    auto end_after = [&](double s) {
        for (double e : ends)
            if (e >= s)
                return e;
        return 1e300;
    };
    for (double s : starts) {
        // A start before the entry is accepted: 9.7 against an entry at 10 gives a delay of -0.3.
        // If it also lies before present0, it has been counted as false above too.
        if (s < t0 || s > limit)
            continue;
        const double e = end_after(s);
        // Over before the limit, so not the person's event. With entry at 10, one from 10.2 to
        // 10.6 is passed over, one from 10.4 to 25 is taken.
        if (e < limit)
            continue;
        v.delay = s - entry;
        // No grace here: an end at 15.5 against an exit at 20 is 4.5 s early.
        if (e < exit) {
            v.status = Verdict::ENDED_EARLY;
            v.early = exit - e;
        }
        return v;
    }
    // None in time: a later start while the person is there is late.
    for (double s : starts)
        if (s > limit && s <= present1) {
            v.status = Verdict::LATE;
            v.delay = s - entry;
            return v;
        }
    v.status = Verdict::MISSED;
    return v;
}

std::string table(const std::vector<const Clip*>& rows, const std::vector<std::string>& columns,
                  const std::vector<std::vector<Verdict>>& cells, bool markdown)
{
    std::vector<int> false_total(columns.size(), 0), failed_total(columns.size(), 0);
    std::vector<std::vector<std::string>> text;
    for (size_t r = 0; r < rows.size(); r++) {
        std::vector<std::string> line = {rows[r]->name, rows[r]->what};
        for (size_t c = 0; c < columns.size(); c++) {
            line.push_back(cells[r][c].cell());
            false_total[c] += cells[r][c].false_events;
            // Adds 0 or 1 for each clip, whereas the line above adds every false event.
            failed_total[c] += cells[r][c].failed();
        }
        text.push_back(line);
    }
    std::vector<std::string> head = {"clip", "what happens"};
    head.insert(head.end(), columns.begin(), columns.end());
    std::vector<std::string> t1 = {"total", "false events"}, t2 = {"total", "late or missed events"};
    for (size_t c = 0; c < columns.size(); c++) {
        t1.push_back(std::to_string(false_total[c]));
        t2.push_back(std::to_string(failed_total[c]));
    }
    text.push_back(t1);
    text.push_back(t2);

    std::vector<size_t> width(head.size(), 0);
    for (size_t i = 0; i < head.size(); i++)
        width[i] = head[i].size();
    for (const auto& line : text)
        for (size_t i = 0; i < line.size(); i++)
            width[i] = std::max(width[i], line[i].size());
    std::string out;
    auto put = [&](const std::vector<std::string>& line) {
        for (size_t i = 0; i < line.size(); i++) {
            std::string cell = line[i];
            cell.resize(width[i], ' ');
            out += markdown ? "| " + cell + " " : cell + (i + 1 < line.size() ? "  " : "");
        }
        if (markdown)
            out += "|";
        // Drops the padding of the last column; the newline that ends the previous row stops it.
        while (!markdown && !out.empty() && out.back() == ' ')
            out.pop_back();
        out += "\n";
    };
    put(head);
    if (markdown) {
        std::vector<std::string> rule;
        for (size_t w : width)
            rule.push_back(std::string(w, '-'));
        put(rule);
    }
    for (const auto& line : text)
        put(line);
    return out;
}

} // namespace scenes
