// The event's preview picture: its name, that it describes the preview frame, and
// nothing for an event without one.
#include <gtest/gtest.h>

#include "event/picture.h"
#include "event_fixture.h"
#include "test_util.h"

using evt::camera;

namespace {

// Saves an event's preview frame with preview_save and inspects the resulting file's name and EXIF
// data. SetUp gives the preview a time, shot and motion area of its own, so a picture described by
// the camera's current frame instead would be noticed. The tests then vary what decides the name:
// the picture pattern, an open movie or an open external pipe. The pixels stay owned by the
// fixture, so TearDown takes them out of the context before they are destroyed.
struct Preview : ::testing::Test {
    kt::TempDir dir;
    camera cam{64, 48};
    std::vector<unsigned char> pixels = std::vector<unsigned char>(64 * 48 * 3 / 2, 90);

    void SetUp() override
    {
        cam.set(cam.cnt->conf.filepath, dir.path.c_str());
        image_data& p = cam.cnt->imgs.preview_image;
        p.image = pixels.data();
        p.diffs = 500;
        p.shot = 4;
        // 61 seconds on changes both minute and second: 13:14:15 becomes 13:15:16.
        p.timestamp = cam.frame.timestamp + 61;
        gmtime_r(&p.timestamp, &p.timestamp_tm);
        p.location.x = 10;
        p.location.y = 11;
        p.location.width = 12;
        p.location.height = 13;
        cam.cnt->events.event_nr = 2;
    }
    void TearDown() override { cam.cnt->imgs.preview_image.image = nullptr; }
};

TEST_F(Preview, SavedUnderPictureNameAtItsOwnTime)
{
    cam.set(cam.cnt->conf.imagepath, nullptr);
    preview_save(cam.cnt);
    EXPECT_EQ(cam.cnt->current_image, &cam.frame); // restored
    // Event 2, the preview's time and shot 4 make up the name.
    std::string path = dir.file("02-20130504131516-04.jpg");
    ASSERT_EQ(kt::list_files(dir.path), std::vector<std::string>{"02-20130504131516-04.jpg"});
    evt::decoded d;
    ASSERT_TRUE(evt::decode_jpeg_file(path, &d));
    EXPECT_EQ(evt::exiftool_tag(path, "ModifyDate"), "2013:05:04 13:15:16");
    EXPECT_EQ(evt::exiftool_tag(path, "SubjectArea"), "10 11 12 13");
}

TEST_F(Preview, NamedAfterTheMovieWithPreviewPattern)
{
    cam.set(cam.cnt->conf.imagepath, "preview");
    snprintf(cam.cnt->outputs.newfilename, sizeof(cam.cnt->outputs.newfilename), "%s/02-movie.mp4",
             dir.path.c_str());
    // Only a non-null pointer is needed to look like an open movie; it is cleared right after the
    // save, so that nothing later treats these bytes as a real one.
    alignas(16) static char fake_movie[64];
    cam.cnt->outputs.ffmpeg_output = reinterpret_cast<ffmpeg*>(fake_movie); // a movie is open
    preview_save(cam.cnt);
    cam.cnt->outputs.ffmpeg_output = nullptr;
    EXPECT_EQ(kt::list_files(dir.path), std::vector<std::string>{"02-movie.jpg"});

    // The external pipe's name gets the extension appended.
    cam.cnt->conf.useextpipe = 1;
    // With ffmpeg_output null again, the name comes from the pipe.
    cam.cnt->outputs.extpipe_open = 1;
    outputs_state& out = cam.cnt->outputs;
    snprintf(out.extpipefilename, sizeof(out.extpipefilename), "%s/pipe02", dir.path.c_str());
    preview_save(cam.cnt);
    cam.cnt->outputs.extpipe_open = 0;
    EXPECT_TRUE(kt::file_exists(dir.file("pipe02.jpg")));
}

TEST_F(Preview, NoPreviewNoPicture)
{
    // The image pointer stays set: a diffs of 0 is enough to mean there is no preview.
    cam.cnt->imgs.preview_image.diffs = 0;
    preview_save(cam.cnt);
    EXPECT_TRUE(kt::list_files(dir.path).empty());
}

} // namespace
