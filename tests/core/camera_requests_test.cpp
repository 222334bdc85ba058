// The request queue of a camera: askers on other threads, the owner taking and answering
// at its turn, and what the owner's work does to the camera record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "camera/camera_requests.h"
#include "camera/context.h"
#include "core/camera_work.h"

namespace {

// The mount moves waiting in the queue, not yet taken by the owner.
int pending_moves(context* cnt)
{
    camera_requests& q = cnt->requests;
    lock_hold g(q.lock);
    int n = 0;
    for (const camera_requests::slot& s : q.slots)
        n += s.state == camera_requests::slot::PENDING;
    return n;
}

// An owner thread that answers each mount move with x * 10 + y, until stopped.
struct answering_owner {
    explicit answering_owner(context* c) : cnt(c), thread([this] { run(); }) {}
    ~answering_owner()
    {
        stop = true;
        thread.join();
    }
    void run()
    {
        while (!stop) {
            camera_work w;
            if (camera_requests_take(cnt, &w)) {
                unsigned int answers[CAMERA_MOUNT_SLOTS] = {};
                for (int i = 0; i < w.mount_count; i++)
                    answers[i] = (unsigned int)(w.mounts[i].x * 10 + w.mounts[i].y);
                camera_requests_finish(cnt, w, answers);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    context* cnt;
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST(CameraRequests, OwnerTakesPendingWordsOnceAndTheAskerSeesThemDone)
{
    context cnt;
    camera_request_snapshot(&cnt);
    camera_request_pause(&cnt, 1);
    camera_request_pause(&cnt, 0); // the last word counts
    const uint64_t last = camera_request_makemovie(&cnt);
    EXPECT_FALSE(camera_requests_wait(&cnt, last, 20)); // nobody has carried it out

    camera_work w;
    ASSERT_TRUE(camera_requests_take(&cnt, &w));
    EXPECT_TRUE(w.snapshot);
    EXPECT_TRUE(w.makemovie);
    EXPECT_EQ(w.pause, 0);
    EXPECT_EQ(w.mount_count, 0);
    EXPECT_EQ(w.upto, last);
    // Taken, but not finished yet: the asker still waits.
    EXPECT_FALSE(camera_requests_wait(&cnt, last, 20));
    camera_requests_finish(&cnt, w, nullptr);
    EXPECT_TRUE(camera_requests_wait(&cnt, last, 0));

    camera_work again;
    EXPECT_FALSE(camera_requests_take(&cnt, &again));
    // The supervisor's words are not the owner's.
    camera_request_restart(&cnt);
    camera_supervision sv;
    ASSERT_TRUE(camera_requests_take_supervision(&cnt, &sv));
    EXPECT_TRUE(sv.restart);
    EXPECT_FALSE(sv.quit);
    EXPECT_FALSE(camera_requests_take_supervision(&cnt, &sv));
}

TEST(CameraRequests, EachMountMoveGetsItsOwnAnswerFromTheOwnerThread)
{
    context cnt;
    answering_owner owner(&cnt);
    // More askers than slots at once: every one is answered with its own move's value.
    std::vector<std::thread> askers;
    std::atomic<int> right{0}, refused{0};
    for (int i = 0; i < 12; i++)
        askers.emplace_back([&, i] {
            mount_move m;
            m.kind = MOUNT_GOTO;
            m.x = i;
            m.y = 3;
            bool answered = false;
            const unsigned int got = camera_request_mount(&cnt, m, &answered);
            if (!answered)
                refused++;
            else if (got == (unsigned int)(i * 10 + 3))
                right++;
        });
    for (std::thread& t : askers)
        t.join();
    EXPECT_EQ(right + refused, 12);
    EXPECT_GE(right, CAMERA_MOUNT_SLOTS);
}

TEST(CameraRequests, MovesAreRefusedWhenFullAndAMoveGivenUpOnIsNeverCarriedOut)
{
    context cnt;
    // Every slot taken by askers that wait: the next is refused at once.
    std::vector<std::thread> waiting;
    std::atomic<int> answered_moves{0};
    for (int i = 0; i < CAMERA_MOUNT_SLOTS; i++)
        waiting.emplace_back([&, i] {
            mount_move m;
            m.x = i;
            bool answered = false;
            camera_request_mount(&cnt, m, &answered, 10000);
            answered_moves += answered;
        });
    while (pending_moves(&cnt) < CAMERA_MOUNT_SLOTS)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mount_move extra;
    bool answered = true;
    EXPECT_EQ(camera_request_mount(&cnt, extra, &answered, 10000), 0u);
    EXPECT_FALSE(answered);
    {
        answering_owner owner(&cnt);
        for (std::thread& t : waiting)
            t.join();
    }
    EXPECT_EQ(answered_moves, CAMERA_MOUNT_SLOTS);

    // An asker that gives up before the owner's turn: its move is dropped, not made late.
    mount_move late;
    late.x = 7;
    EXPECT_EQ(camera_request_mount(&cnt, late, &answered, 30), 0u);
    EXPECT_FALSE(answered);
    camera_work w;
    ASSERT_TRUE(camera_requests_take(&cnt, &w));
    EXPECT_EQ(w.mount_count, 0);
    camera_requests_finish(&cnt, w, nullptr);

    // One given up on while the owner carries it out: its slot comes back when finished.
    std::thread asker([&] {
        bool a = true;
        mount_move m;
        camera_request_mount(&cnt, m, &a, 50);
        EXPECT_FALSE(a);
    });
    while (pending_moves(&cnt) < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(camera_requests_take(&cnt, &w));
    ASSERT_EQ(w.mount_count, 1);
    asker.join(); // gave up meanwhile
    const unsigned int answer = 5;
    camera_requests_finish(&cnt, w, &answer);
    answering_owner owner(&cnt);
    for (int i = 0; i < CAMERA_MOUNT_SLOTS + 1; i++) {
        mount_move m;
        m.x = 1;
        EXPECT_EQ(camera_request_mount(&cnt, m, &answered), 10u);
        EXPECT_TRUE(answered);
    }
}

TEST(CameraWork, TheOwnerCarriesTheRequestsIntoTheCameraRecord)
{
    context cnt;
    camera_request_snapshot(&cnt);
    camera_request_makemovie(&cnt);
    const uint64_t n = camera_request_pause(&cnt, 1);
    camera_work_run(&cnt);
    EXPECT_TRUE(camera_requests_wait(&cnt, n, 0));
    EXPECT_EQ((unsigned int)cnt.snapshot, 1u);
    EXPECT_EQ((unsigned int)cnt.events.makemovie, 1u);
    EXPECT_EQ((unsigned int)cnt.detect.pause, 1u);

    // A mount move of a camera without a mount is answered: it did not move.
    std::thread asker([&] {
        mount_move m;
        m.kind = MOUNT_TURN_PAN;
        m.x = 20;
        bool answered = false;
        EXPECT_EQ(camera_request_mount(&cnt, m, &answered), 0u);
        EXPECT_TRUE(answered);
    });
    while (pending_moves(&cnt) < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    camera_work_run(&cnt);
    asker.join();
    EXPECT_EQ(cnt.detect.moved, 0u);

    // A restart asked of a running camera ends its event and its thread.
    cnt.running = 1;
    cnt.events.makemovie = 0;
    camera_request_restart(&cnt);
    camera_supervise(&cnt);
    EXPECT_EQ((unsigned int)cnt.finish, 1u);
    EXPECT_EQ((unsigned int)cnt.restart, 1u);
    camera_work_run(&cnt);
    EXPECT_EQ((unsigned int)cnt.events.makemovie, 1u);
}

} // namespace
