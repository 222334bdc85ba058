// The file events count what was written: a picture when it is created, a movie when it
// is closed (only then is its size known), each with its size on disk, once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/metrics.h"
#include "event/event.h"
#include "event_fixture.h"
#include "test_util.h"

namespace {

TEST(EventMetrics, PicturesCountWhenWrittenAndMoviesWhenClosed)
{
    kt::TempDir dir;
    evt::camera cam(32, 16);
    cam.cnt->threadnr = 960; // counters of its own in the process-wide registry
    cam.set(cam.cnt->conf.filepath, dir.path.c_str());
    cam.set(cam.cnt->conf.imagepath, "pic");
    cam.cnt->outputs.new_img = 1;
    event(cam.cnt, EVENT_IMAGE_DETECTED, &cam.frame, cam.pixels.data(), nullptr, nullptr,
          &cam.frame.timestamp_tm);
    struct stat st;
    ASSERT_EQ(stat(dir.file("pic.jpg").c_str(), &st), 0);
    const uint64_t picture_bytes = (uint64_t)st.st_size;

    std::string movie = dir.file("ev.mp4"), lapse = dir.file("lapse.mpg");
    kt::write_file(movie, std::string(5000, 'm'));
    kt::write_file(lapse, std::string(300, 't'));
    const struct {
        motion_event type;
        std::string file;
        long filetype;
    } events[] = {
        {EVENT_FILECREATE, movie, FILETYPE_MOVIE},      // not yet: the movie is still open
        {EVENT_FILECLOSE, movie, FILETYPE_MOVIE},
        {EVENT_FILECREATE, lapse, FILETYPE_TIMELAPSE},
        {EVENT_FILECLOSE, lapse, FILETYPE_TIMELAPSE},
        {EVENT_FILECLOSE, dir.file("pic.jpg"), FILETYPE_PICTURE}, // pictures are never closed
        {EVENT_FILECLOSE, dir.file("gone.mp4"), FILETYPE_MOVIE},  // counted, no bytes
    };
    for (const auto& e : events) {
        std::string name = e.file;
        event(cam.cnt, e.type, &cam.frame, nullptr, name.data(), (void*)e.filetype, nullptr);
    }
    const camera_metrics* m = metrics_camera(960);
    EXPECT_EQ(m->pictures_written, 1u);
    EXPECT_EQ(m->movies_written, 3u);
    EXPECT_EQ(m->bytes_written, picture_bytes + 5000 + 300);
}

} // namespace
