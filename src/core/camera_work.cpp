// What a camera's owner and its supervisor do for the requests of other threads.
#include "core/camera_work.h"

#include "camera/camera_requests.h"
#include "camera/context.h"
#include "track/track.h"

namespace {

// A turn by (x, y), as the web control asks for it.
unsigned int mount_turn(context* cnt, int x, int y)
{
    coord cent;
    cent.width = cnt->imgs.width;
    cent.height = cnt->imgs.height;
    cent.x = x;
    cent.y = y;
    return track_move(cnt, cnt->video_dev, &cent, &cnt->imgs, 1);
}

// One mount move; the frames to treat as still, which also hold the detection.
unsigned int mount_move_run(context* cnt, const mount_move& m)
{
    unsigned int moved = 0;
    switch (m.kind) {
    case MOUNT_TURN_PAN:
        moved = mount_turn(cnt, m.x, 0);
        break;
    case MOUNT_TURN_TILT:
        moved = mount_turn(cnt, 0, m.y);
        break;
    case MOUNT_TURN_PAN_TILT:
        moved = mount_turn(cnt, m.x, 0);
        if (moved)
            moved = mount_turn(cnt, 0, m.y);
        break;
    case MOUNT_GOTO:
        moved = track_center(cnt, cnt->video_dev, 1, m.x, m.y);
        break;
    }
    cnt->detect.moved = moved;
    return moved;
}

} // namespace

void camera_work_run(context* cnt)
{
    camera_work work;
    if (!camera_requests_take(cnt, &work))
        return;
    if (work.snapshot)
        cnt->snapshot = 1;
    if (work.makemovie)
        cnt->events.makemovie = 1;
    if (work.pause >= 0)
        cnt->detect.pause = (unsigned int)work.pause;
    unsigned int answers[CAMERA_MOUNT_SLOTS] = {};
    for (int i = 0; i < work.mount_count; i++)
        answers[i] = mount_move_run(cnt, work.mounts[i]);
    camera_requests_finish(cnt, work, answers);
}

void camera_supervise(context* cnt)
{
    camera_supervision work;
    if (!camera_requests_take_supervision(cnt, &work))
        return;
    if (work.restart) {
        // The thread ends its event and itself; the supervisor starts it again.
        if (cnt->running) {
            camera_request_makemovie(cnt);
            cnt->finish = 1;
        }
        cnt->restart = 1;
    }
    if (work.quit) {
        cnt->restart = 0;
        camera_request_makemovie(cnt);
        cnt->finish = 1;
        cnt->watchdog = WATCHDOG_DISABLED;
    }
}
