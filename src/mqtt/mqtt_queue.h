// mqtt_queue: the bounded queue of messages waiting for the broker. The camera threads'
// handlers add to one (under the client's lock) and the MQTT client's thread keeps the
// messages it has taken over in another until the broker has acknowledged them. Both
// hold at most `limit` bytes: when a message does not fit, the oldest picture goes
// first, then the oldest other message; a message handed to the broker and not yet
// acknowledged stays. Messages go out in the order they came. Every operation takes
// constant time (at most the few messages in flight are looked at), so that a full
// queue costs a camera thread no more than an empty one. Pure record and functions; the
// caller does the locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// What a picture message is made from before it can be sent.
struct mqtt_picture_source {
    std::string file;                 // a JPEG file the camera wrote, or
    std::vector<unsigned char> frame; // a frame to encode (YUV 4:2:0 or grey)
    int width = 0, height = 0;
    bool grey = false;
    int quality = 75;
};

struct mqtt_message {
    std::string topic;
    std::string payload;
    bool retain = false;
    bool picture = false;       // dropped before the other messages
    int camera = 0;             // camera number of a picture
    mqtt_picture_source source; // a picture still to be made (payload empty until then)
    int mid = -1;               // message id while the broker has it unacknowledged
    uint64_t seq = 0;           // place in the queue's order (set by mqtt_queue_push)
};

// What a message counts against the bound.
size_t mqtt_message_bytes(const mqtt_message& m);

// Pictures and the other messages wait apart, each oldest first, with the messages in
// flight at the front; their `seq` keeps the order between them.
struct mqtt_queue {
    std::deque<mqtt_message> pictures, others;
    size_t bytes = 0; // of the messages held
    size_t limit = 0;
    uint64_t next_seq = 0;
};

// Adds `m` at the back after dropping, as above, until it fits. The new message is
// dropped itself when it is larger than the bound, when it is a picture and no older
// picture is left to give way, or when all that is left is in flight. The number of
// messages dropped (the new one included).
int mqtt_queue_push(mqtt_queue* q, mqtt_message&& m);
// The oldest message not handed to the broker yet, or none.
mqtt_message* mqtt_queue_next_unsent(mqtt_queue* q);
// Removes the message sent under `mid`; false when there is none.
bool mqtt_queue_acked(mqtt_queue* q, int mid);
// Every message is unsent again (the connection they went out on is gone).
void mqtt_queue_unsend(mqtt_queue* q);
// Messages held.
size_t mqtt_queue_size(const mqtt_queue* q);
// Takes every message out, oldest first.
std::vector<mqtt_message> mqtt_queue_take_all(mqtt_queue* q);
