// The request queue of a camera: the askers' side and the owner's taking and answering.
#include "camera/camera_requests.h"

#include "camera/context.h"

// Each request sets its pending word under the queue's lock and gets the next number.

uint64_t camera_request_snapshot(context* cnt)
{
    camera_requests& q = cnt->requests;
    lock_hold g(q.lock);
    q.snapshot = true;
    return ++q.posted;
}

uint64_t camera_request_makemovie(context* cnt)
{
    camera_requests& q = cnt->requests;
    lock_hold g(q.lock);
    q.makemovie = true;
    return ++q.posted;
}

uint64_t camera_request_pause(context* cnt, int pause)
{
    camera_requests& q = cnt->requests;
    lock_hold g(q.lock);
    q.pause = pause ? 1 : 0;
    return ++q.posted;
}

uint64_t camera_request_restart(context* cnt)
{
    camera_requests& q = cnt->requests;
    lock_hold g(q.lock);
    q.restart = true;
    return ++q.posted;
}

uint64_t camera_request_quit(context* cnt)
{
    camera_requests& q = cnt->requests;
    lock_hold g(q.lock);
    q.quit = true;
    return ++q.posted;
}

bool camera_requests_wait(context* cnt, uint64_t number, int ms)
{
    camera_requests& q = cnt->requests;
    const struct timespec until = monotonic_after_ms(ms);
    lock_hold g(q.lock);
    while (q.done < number)
        if (!q.done_cond.wait_until(q.lock, until))
            return q.done >= number;
    return true;
}

unsigned int camera_request_mount(context* cnt, const mount_move& move, bool* answered, int ms)
{
    camera_requests& q = cnt->requests;
    *answered = false;
    const struct timespec until = monotonic_after_ms(ms);
    lock_hold g(q.lock);
    camera_requests::slot* s = nullptr;
    for (camera_requests::slot& free_slot : q.slots)
        if (free_slot.state == camera_requests::slot::FREE) {
            s = &free_slot;
            break;
        }
    if (!s)
        return 0; // every slot waits for the camera already
    s->state = camera_requests::slot::PENDING;
    s->move = move;
    s->number = ++q.posted;
    while (s->state != camera_requests::slot::ANSWERED) {
        if (!q.done_cond.wait_until(q.lock, until) && s->state != camera_requests::slot::ANSWERED) {
            // Given up: a move not taken yet is dropped; one under way is forgotten when
            // it is finished.
            s->state = s->state == camera_requests::slot::PENDING ? camera_requests::slot::FREE
                                                                  : camera_requests::slot::ABANDONED;
            return 0;
        }
    }
    const unsigned int frames = s->answer;
    s->state = camera_requests::slot::FREE;
    *answered = true;
    return frames;
}

bool camera_requests_take(context* cnt, camera_work* work)
{
    camera_requests& q = cnt->requests;
    lock_hold g(q.lock);
    *work = camera_work();
    if (q.done == q.posted)
        return false;
    work->snapshot = q.snapshot;
    work->makemovie = q.makemovie;
    work->pause = q.pause;
    q.snapshot = q.makemovie = false;
    q.pause = -1;
    // The mount moves in the order they were asked for.
    for (;;) {
        int next = -1;
        for (int i = 0; i < CAMERA_MOUNT_SLOTS; i++)
            if (q.slots[i].state == camera_requests::slot::PENDING &&
                (next < 0 || q.slots[i].number < q.slots[next].number))
                next = i;
        if (next < 0)
            break;
        q.slots[next].state = camera_requests::slot::TAKEN;
        work->mounts[work->mount_count] = q.slots[next].move;
        work->mount_slot[work->mount_count++] = next;
    }
    work->upto = q.posted;
    return true;
}

void camera_requests_finish(context* cnt, const camera_work& work, const unsigned int* answers)
{
    camera_requests& q = cnt->requests;
    lock_hold g(q.lock);
    for (int i = 0; i < work.mount_count; i++) {
        camera_requests::slot& s = q.slots[work.mount_slot[i]];
        if (s.state == camera_requests::slot::ABANDONED) {
            s.state = camera_requests::slot::FREE;
        } else {
            s.answer = answers[i];
            s.state = camera_requests::slot::ANSWERED;
        }
    }
    if (work.upto > q.done)
        q.done = work.upto;
    q.done_cond.broadcast();
}

bool camera_requests_take_supervision(context* cnt, camera_supervision* work)
{
    camera_requests& q = cnt->requests;
    lock_hold g(q.lock);
    work->restart = q.restart;
    work->quit = q.quit;
    q.restart = q.quit = false;
    return work->restart || work->quit;
}
