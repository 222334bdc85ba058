// Dispatch: types without rows, picture handlers writing files, snapshots and lastsnap,
// the frame-rate handler and the loopback slots.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "event/event.h"
#include "event/picture.h"
#include "event_fixture.h"
#include "test_util.h"

using evt::camera;

namespace {

std::string link_text(const std::string& path)
{
    // readlink adds no terminating null, so the string is built from the returned length; a
    // missing path or one that is not a link gives an empty string.
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? std::string() : std::string(buf, n);
}

TEST(EventDispatch, TypesWithoutRowsDoNothing)
{
    kt::TempDir dir;
    camera cam(64, 64);
    cam.set(cam.cnt->conf.filepath, dir.path.c_str());
    // Picture output is on and filepath is an empty folder, so a picture written by mistake would
    // show up in the listing at the end.
    cam.cnt->outputs.new_img = 1;
    cam.cnt->outputs.pipe = -1;
    for (motion_event t : {EVENT_DEBUG, EVENT_CRITICAL, EVENT_SDL_PUT, EVENT_LAST, (motion_event)0})
        event(cam.cnt, t, &cam.frame, cam.pixels.data(), nullptr, &cam.cnt->outputs.pipe,
              &cam.frame.timestamp_tm);
    // No loopback configured: nothing happens for the loopback slots either.
    event(cam.cnt, EVENT_IMAGE, &cam.frame, cam.pixels.data(), nullptr, &cam.cnt->outputs.pipe,
          nullptr);
    event(cam.cnt, EVENT_IMAGEM, &cam.frame, cam.pixels.data(), nullptr, &cam.cnt->outputs.mpipe,
          nullptr);
    EXPECT_TRUE(kt::list_files(dir.path).empty());
}

TEST(EventDispatch, LoopbackSlotWritesTheFrame)
{
    camera cam(16, 16);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    cam.cnt->outputs.pipe = fds[1];
    event(cam.cnt, EVENT_IMAGE, &cam.frame, cam.pixels.data(), nullptr, &cam.cnt->outputs.pipe,
          nullptr);
    // One byte more than a frame: a 16x16 4:2:0 frame is 384 bytes, so a handler that wrote too
    // much would make the read return 385 instead of passing unnoticed.
    std::vector<unsigned char> got(cam.cnt->imgs.size + 1);
    // The write end is still open, so a blocking read would hang the test if the handler had
    // written nothing; now it fails with -1.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ssize_t n = read(fds[0], got.data(), got.size());
    EXPECT_EQ(n, cam.cnt->imgs.size);
    EXPECT_EQ(0, memcmp(got.data(), cam.pixels.data(), cam.cnt->imgs.size));
    close(fds[0]);
    close(fds[1]);
}

TEST(EventDispatch, BeepUnlessQuiet)
{
    camera cam(16, 16);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Text still buffered in stdout has to go out before descriptor 1 becomes the pipe, or it
    // would be counted as part of the beep.
    fflush(stdout);
    int saved = dup(1);
    dup2(fds[1], 1);
    cam.cnt->conf.quiet = 1;
    // Both calls write into the same pipe. The single byte expected below therefore proves two
    // things: the quiet call wrote nothing and the other one beeped once.
    event(cam.cnt, EVENT_MOTION, &cam.frame, nullptr, nullptr, nullptr, nullptr);
    cam.cnt->conf.quiet = 0;
    event(cam.cnt, EVENT_MOTION, &cam.frame, nullptr, nullptr, nullptr, nullptr);
    dup2(saved, 1);
    close(saved);
    // With descriptor 1 restored, this is the last write end. Closing it makes the read below
    // return 0 when no beep came, instead of blocking.
    close(fds[1]);
    char buf[8];
    EXPECT_EQ(read(fds[0], buf, sizeof(buf)), 1);
    EXPECT_EQ(buf[0], '\a');
    close(fds[0]);
}

TEST(EventDispatch, NewVideoClampsTheRate)
{
    camera cam(16, 16);
    // Pairs of measured rate and expected movie rate: 0 and 1 are raised to 2, 15 passes unchanged
    // and 50 is cut to 30.
    for (auto [rate, fps] : {std::pair{0u, 2}, std::pair{1u, 2}, std::pair{15u, 15},
                             std::pair{50u, 30}}) {
        cam.cnt->lastrate = rate;
        // Any value other than -1 will do; it is set anew in each round so that the reset by the
        // event is seen every time.
        cam.cnt->outputs.movie_last_shot = 5;
        event(cam.cnt, EVENT_FIRSTMOTION, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
        EXPECT_EQ(cam.cnt->outputs.movie_fps, fps);
        EXPECT_EQ(cam.cnt->outputs.movie_last_shot, -1);
    }
}

TEST(EventPictures, DefaultNamesAndDebugPicture)
{
    kt::TempDir dir;
    camera cam(64, 48);
    cam.set(cam.cnt->conf.filepath, dir.path.c_str());
    cam.set(cam.cnt->conf.imagepath, nullptr); // the built-in default
    // Event 7 and shot 3 appear in the names as two digits: "%v-%q" gives 07-03, and the built-in
    // default puts the timestamp between them.
    cam.cnt->events.event_nr = 7;
    cam.frame.shot = 3;
    cam.cnt->outputs.new_img = 1;
    event(cam.cnt, EVENT_IMAGE_DETECTED, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);

    // Debug picture: the motion image, named like the event picture with "m".
    std::vector<unsigned char> out(cam.cnt->imgs.size, 128);
    cam.cnt->imgs.out = out.data();
    cam.cnt->conf.motion_img = 1;
    cam.set(cam.cnt->conf.imagepath, "%v-%q");
    event(cam.cnt, EVENT_IMAGE_DETECTED, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    // No pixels are passed with this event; the picture has to come from imgs.out, which is why it
    // was set first.
    event(cam.cnt, EVENT_IMAGEM_DETECTED, &cam.frame, nullptr, nullptr, nullptr, &cam.frame.timestamp_tm);
    // The context merely borrows the buffer. The vector is destroyed before cam, so the pointer is
    // taken back while both still exist.
    cam.cnt->imgs.out = nullptr;

    // With "best" (or first/center) the handler writes nothing.
    cam.cnt->outputs.new_img = 4;
    // A new shot number gives a picture written by mistake a name of its own, 07-09.jpg, which
    // would break the list below.
    cam.frame.shot = 9;
    event(cam.cnt, EVENT_IMAGE_DETECTED, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);

    EXPECT_EQ(kt::list_files(dir.path),
              (std::vector<std::string>{"07-03.jpg", "07-03m.jpg", "07-20130504131415-03.jpg"}));
    evt::decoded d;
    EXPECT_TRUE(evt::decode_jpeg_file(dir.file("07-03m.jpg"), &d));
}

TEST(EventPictures, DatedDirectoriesAndPpm)
{
    kt::TempDir dir;
    camera cam(32, 16);
    cam.set(cam.cnt->conf.filepath, dir.path.c_str());
    cam.set(cam.cnt->conf.imagepath, "%Y/%m/%d/%H%M%S-%q");
    cam.cnt->outputs.new_img = 1;
    // Type 1 selects PPM, so the same event must now produce a .ppm file.
    cam.cnt->imgs.picture_type = 1;
    event(cam.cnt, EVENT_IMAGE_DETECTED, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    std::string path = dir.file("2013/05/04/131415-00.ppm");
    auto bytes = evt::read_bytes(path);
    // The header is 3 + 6 + 4 = 13 bytes and the RGB data 32 * 16 * 3 = 1536, together 1549. A
    // missing file reads as empty and stops the test here, before the iterators below would run
    // past the end.
    ASSERT_EQ(bytes.size(), strlen("P6\n32 16\n255\n") + 32 * 16 * 3);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 13), "P6\n32 16\n255\n");
}

TEST(EventPictures, UnwritableDirectoryCameraGoesOn)
{
    kt::TempDir dir;
    // A path that leads through a regular file fails for root too, and not for lack of permission.
    // That separates this case, where the camera goes on, from the denied access in the next test.
    kt::write_file(dir.file("blocker"), "x"); // a file where a directory should be
    camera cam(32, 16);
    cam.set(cam.cnt->conf.filepath, dir.file("blocker/sub").c_str());
    cam.cnt->outputs.new_img = 1;
    event(cam.cnt, EVENT_IMAGE_DETECTED, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    EXPECT_EQ(cam.cnt->finish, 0u);
    EXPECT_EQ(kt::list_files(dir.path), std::vector<std::string>{"blocker"});
}

TEST(EventPictures, AccessDeniedEndsTheCameraForGood)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any directory";
    kt::TempDir dir;
    mkdir(dir.file("ro").c_str(), 0555);
    camera cam(32, 16);
    cam.set(cam.cnt->conf.filepath, dir.file("ro").c_str());
    cam.cnt->outputs.new_img = 1;
    // Preset so that the handler has to clear it: finish alone would leave the restart request
    // standing.
    cam.cnt->restart = 1;
    event(cam.cnt, EVENT_IMAGE_DETECTED, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    EXPECT_EQ(cam.cnt->finish, 1u);
    EXPECT_EQ(cam.cnt->restart, 0u);
}

TEST(EventSnapshots, LastsnapLinkFollowsTheNewest)
{
    kt::TempDir dir;
    camera cam(32, 16);
    cam.set(cam.cnt->conf.filepath, dir.path.c_str());
    cam.set(cam.cnt->conf.snappath, "snaps/%v-snapshot");
    for (int nr : {7, 8}) {
        // A different event number gives each snapshot its own file, so the link has to move from
        // 07 to 08 while the older file stays.
        cam.cnt->events.event_nr = nr;
        cam.cnt->snapshot = 1;
        event(cam.cnt, EVENT_IMAGE_SNAPSHOT, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
        EXPECT_EQ(cam.cnt->snapshot, 0u);
    }
    // The link text is relative to the target folder, subfolder included.
    EXPECT_EQ(link_text(dir.file("lastsnap.jpg")), "snaps/08-snapshot.jpg");
    evt::decoded d;
    EXPECT_TRUE(evt::decode_jpeg_file(dir.file("lastsnap.jpg"), &d));
    EXPECT_TRUE(kt::file_exists(dir.file("snaps/07-snapshot.jpg")));

    // The default name.
    cam.set(cam.cnt->conf.snappath, nullptr);
    event(cam.cnt, EVENT_IMAGE_SNAPSHOT, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    // The event number is still 8 from the loop, and the default name has no folder part, so the
    // link text has none either.
    EXPECT_EQ(link_text(dir.file("lastsnap.jpg")), "08-20130504131415-snapshot.jpg");
}

TEST(EventSnapshots, LastsnapNameReplacesOneFile)
{
    kt::TempDir dir;
    camera cam(32, 16);
    cam.set(cam.cnt->conf.filepath, dir.path.c_str());
    cam.set(cam.cnt->conf.snappath, "lastsnap");
    for (int seed = 0; seed < 2; seed++) {
        // Seeds 0 and 3 give different pixels, so the second snapshot is a different picture under
        // the same name.
        cam.fill(seed * 3);
        event(cam.cnt, EVENT_IMAGE_SNAPSHOT, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    }
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report a regular file in
    // either case.
    ASSERT_EQ(lstat(dir.file("lastsnap.jpg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(kt::list_files(dir.path), std::vector<std::string>{"lastsnap.jpg"});
}

} // namespace
