#include "mqtt/mqtt_queue.h"

namespace {

// The first message of `list` not in flight: behind the few that are.
std::deque<mqtt_message>::iterator first_unsent(std::deque<mqtt_message>& list)
{
    auto it = list.begin();
    while (it != list.end() && it->mid >= 0)
        ++it;
    return it;
}

// Drops the oldest message of `list` that may go; false when none may.
bool drop_oldest(mqtt_queue* q, std::deque<mqtt_message>& list)
{
    auto it = first_unsent(list);
    if (it == list.end())
        return false;
    q->bytes -= mqtt_message_bytes(*it);
    list.erase(it);
    return true;
}

// An acknowledged message is one of the few in flight at the front.
bool erase_mid(mqtt_queue* q, std::deque<mqtt_message>& list, int mid)
{
    for (auto it = list.begin(); it != list.end() && it->mid >= 0; ++it) {
        if (it->mid == mid) {
            q->bytes -= mqtt_message_bytes(*it);
            list.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace

size_t mqtt_message_bytes(const mqtt_message& m)
{
    // The record itself and the library's own copy in flight are about this much.
    constexpr size_t OVERHEAD = 128;
    return OVERHEAD + m.topic.size() + m.payload.size() + m.source.file.size() +
           m.source.frame.size();
}

int mqtt_queue_push(mqtt_queue* q, mqtt_message&& m)
{
    const size_t need = mqtt_message_bytes(m);
    if (need > q->limit)
        return 1; // could never fit: nothing else is given up for it
    int dropped = 0;
    while (q->bytes + need > q->limit) {
        if (drop_oldest(q, q->pictures)) {
            dropped++;
            continue;
        }
        // A new picture gives way rather than an older event message.
        if (m.picture || !drop_oldest(q, q->others))
            return dropped + 1;
        dropped++;
    }
    q->bytes += need;
    m.seq = q->next_seq++;
    m.mid = -1;
    (m.picture ? q->pictures : q->others).push_back(std::move(m));
    return dropped;
}

mqtt_message* mqtt_queue_next_unsent(mqtt_queue* q)
{
    auto p = first_unsent(q->pictures);
    auto o = first_unsent(q->others);
    if (p == q->pictures.end())
        return o == q->others.end() ? nullptr : &*o;
    if (o == q->others.end())
        return &*p;
    return p->seq < o->seq ? &*p : &*o;
}

bool mqtt_queue_acked(mqtt_queue* q, int mid)
{
    return erase_mid(q, q->others, mid) || erase_mid(q, q->pictures, mid);
}

void mqtt_queue_unsend(mqtt_queue* q)
{
    for (auto* list : {&q->pictures, &q->others})
        for (mqtt_message& m : *list) {
            if (m.mid < 0)
                break;
            m.mid = -1;
        }
}

size_t mqtt_queue_size(const mqtt_queue* q) { return q->pictures.size() + q->others.size(); }

std::vector<mqtt_message> mqtt_queue_take_all(mqtt_queue* q)
{
    std::vector<mqtt_message> out;
    out.reserve(mqtt_queue_size(q));
    auto p = q->pictures.begin(), o = q->others.begin();
    while (p != q->pictures.end() || o != q->others.end()) {
        if (o == q->others.end() || (p != q->pictures.end() && p->seq < o->seq))
            out.push_back(std::move(*p++));
        else
            out.push_back(std::move(*o++));
    }
    q->pictures.clear();
    q->others.clear();
    q->bytes = 0;
    return out;
}
