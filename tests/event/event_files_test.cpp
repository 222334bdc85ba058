// The files the writers make below target_dir: a link planted under the next picture,
// snapshot, movie or time-lapse name (or in place of a folder) is never written through
// and the camera goes on; two cameras sharing a folder never replace each other's files,
// nor does one camera its own; recordings are 0640 in folders 0750.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <functional>
#include <set>
#include <sstream>

#include "base/file_below.h"
#include "camera/process.h"
#include "movie_fixture.h"

using namespace std::chrono_literals;

namespace {

std::string link_text(const std::string& path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? std::string() : std::string(buf, n);
}

// cnt_list as the daemon has it with cameras of their own files, for the test's life.
struct camera_list {
    std::vector<context*> list;
    explicit camera_list(std::vector<context*> cams)
    {
        list.push_back(cams[0]); // the main context's place
        list.insert(list.end(), cams.begin(), cams.end());
        list.push_back(nullptr);
        cnt_list = list.data();
    }
    ~camera_list() { cnt_list = nullptr; }
};

const struct tm when = mt::local_tm(2027, 3, 4, 5, 6, 7);

struct writer {
    const char* name;
    const char* codec;
    const char* file; // below target_dir, what it writes
    std::function<void(mt::MovieCam&)> write;
};

const writer writers[] = {
    {"picture", "mpeg4", "d/pic.jpg",
     [](mt::MovieCam& c) {
         mt::set_str(c.cnt->conf.imagepath, "d/pic");
         c.cnt->outputs.new_img = 1;
         struct tm t = when;
         event(c.cnt, EVENT_IMAGE_DETECTED, nullptr, c.frame.data(), nullptr, nullptr, &t);
     }},
    {"snapshot", "mpeg4", "d/snap.jpg",
     [](mt::MovieCam& c) {
         mt::set_str(c.cnt->conf.snappath, "d/snap");
         struct tm t = when;
         event(c.cnt, EVENT_IMAGE_SNAPSHOT, nullptr, c.frame.data(), nullptr, nullptr, &t);
     }},
    {"event movie", "mpeg4", "d/movie.avi",
     [](mt::MovieCam& c) {
         mt::set_str(c.cnt->conf.moviepath, "d/movie");
         c.first_motion(when);
         c.put(1);
         c.end_motion();
     }},
    {"time-lapse", "mpeg4", "d/tl.avi",
     [](mt::MovieCam& c) {
         mt::set_str(c.cnt->conf.timepath, "d/tl");
         c.timelapse(when, 0);
         c.timelapse_end(nullptr);
     }},
    {"appended time-lapse", "swf", "d/tl.swf",
     [](mt::MovieCam& c) {
         mt::set_str(c.cnt->conf.timepath, "d/tl");
         c.timelapse(when, 0);
         c.timelapse(when, 1);
         c.timelapse_end(nullptr);
     }},
};

TEST(EventFiles, PlantedLinksAreNeverWrittenThrough)
{
    struct planted {
        const char* what;
        bool folder;             // in place of the folder "d", else of the file itself
        const char* points;      // below the outside folder
    };
    const planted links[] = {
        {"to a file outside", false, "secret"},
        {"dangling", false, "new.jpg"},
        {"a folder to a folder outside", true, ""},
    };
    for (const writer& w : writers) {
        for (const planted& l : links) {
            SCOPED_TRACE(std::string(w.name) + ", link " + l.what);
            mt::MovieCam cam(64, 48, false, w.codec);
            below_log_reset();
            std::string outside = cam.dir.file("outside");
            mkdir(outside.c_str(), 0755);
            kt::write_file(outside + "/secret", "secret");
            mkdir(cam.movies().c_str(), 0755);
            mkdir((cam.movies() + "/d").c_str(), 0755);
            std::string at = cam.movies() + (l.folder ? "/d" : std::string("/") + w.file);
            if (l.folder)
                rmdir(at.c_str());
            ASSERT_EQ(symlink((outside + "/" + l.points).c_str(), at.c_str()), 0);

            w.write(cam);

            std::string listing;
            kt::run_command("cd '" + outside + "' && find . | sort", &listing);
            EXPECT_EQ(listing, ".\n./secret\n") << "something was made outside";
            EXPECT_EQ(kt::read_file(outside + "/secret"), "secret");
            std::string log = cam.log();
            EXPECT_NE(log.find(at + " is a link - not followed"), std::string::npos) << log;
            EXPECT_EQ(cam.cnt->finish, 0u) << "the camera goes on";
            struct stat st;
            EXPECT_EQ(lstat(at.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left as it was";
        }
    }
}

// A snapshot named lastsnap replaces the file of that name each time: a link planted
// there is replaced, not written through.
TEST(EventFiles, LastsnapReplacesAPlantedLink)
{
    mt::MovieCam cam(64, 48);
    std::string secret = cam.dir.file("secret");
    kt::write_file(secret, "secret");
    mkdir(cam.movies().c_str(), 0755);
    std::string lastsnap = cam.movies() + "/lastsnap.jpg";
    ASSERT_EQ(symlink(secret.c_str(), lastsnap.c_str()), 0);
    mt::set_str(cam.cnt->conf.snappath, "lastsnap");
    struct tm t = when;
    event(cam.cnt, EVENT_IMAGE_SNAPSHOT, nullptr, cam.frame.data(), nullptr, nullptr, &t);
    EXPECT_EQ(kt::read_file(secret), "secret");
    struct stat st;
    ASSERT_EQ(lstat(lastsnap.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(cam.files(), std::vector<std::string>{"lastsnap.jpg"});
}

// Two cameras with one target_dir and the default names, at the same second of the
// same event number: each keeps its own files (a taken name gets "_1"), the files
// that a camera rewrites carry its number, and one camera never replaces its own
// picture either. Everything is 0640, every folder 0750.
TEST(EventFiles, CamerasSharingAFolderKeepTheirOwnFiles)
{
    mode_t old_umask = umask(022);
    mt::MovieCam a(64, 48), b(64, 48);
    mt::set_str(b.cnt->conf.filepath, a.movies().c_str());
    a.cnt->threadnr = 1;
    b.cnt->threadnr = 2;
    camera_list cams({a.cnt, b.cnt});
    for (mt::MovieCam* c : {&a, &b}) {
        mt::set_str(c->cnt->conf.moviepath, nullptr);
        c->cnt->conf.quality = 75;
        c->cnt->events.event_nr = 1;
        c->cnt->outputs.new_img = 1;
        c->draw(c == &a ? 1 : 2);
        struct tm t = when;
        event(c->cnt, EVENT_IMAGE_DETECTED, nullptr, c->frame.data(), nullptr, nullptr, &t);
        event(c->cnt, EVENT_IMAGE_SNAPSHOT, nullptr, c->frame.data(), nullptr, nullptr, &t);
        c->first_motion(when);
        c->put(1);
        c->end_motion();
        c->timelapse(when, 0);
        c->timelapse_end(nullptr);
        mt::set_str(c->cnt->conf.snappath, "x/lastsnap");
        event(c->cnt, EVENT_IMAGE_SNAPSHOT, nullptr, c->frame.data(), nullptr, nullptr, &t);
    }
    const std::string pic = "01-20270304050607-00";
    EXPECT_EQ(a.files(), (std::vector<std::string>{
                             pic + ".jpg", pic + "_1.jpg", "01-20270304050607-snapshot.jpg",
                             "01-20270304050607-snapshot_1.jpg", "01-20270304050607.avi",
                             "01-20270304050607_1.avi", "20270304-timelapse-cam1.avi",
                             "20270304-timelapse-cam2.avi", "lastsnap-cam1.jpg",
                             "lastsnap-cam2.jpg", "x/lastsnap-cam1.jpg", "x/lastsnap-cam2.jpg"}));
    EXPECT_NE(kt::read_file(a.movies() + "/" + pic + ".jpg"),
              kt::read_file(a.movies() + "/" + pic + "_1.jpg"));
    EXPECT_EQ(link_text(a.movies() + "/lastsnap-cam1.jpg"), "01-20270304050607-snapshot.jpg");
    EXPECT_EQ(link_text(a.movies() + "/lastsnap-cam2.jpg"), "01-20270304050607-snapshot_1.jpg");
    for (const char* movie : {"01-20270304050607.avi", "01-20270304050607_1.avi"})
        EXPECT_EQ(mt::probe(a.movies() + "/" + movie).frames, 1) << movie;

    // The same camera, the same name again: a file of its own is not replaced either.
    struct tm t = when;
    event(a.cnt, EVENT_IMAGE_DETECTED, nullptr, a.frame.data(), nullptr, nullptr, &t);
    EXPECT_TRUE(kt::file_exists(a.movies() + "/" + pic + "_2.jpg"));

    std::string listing;
    kt::run_command("find '" + a.movies() + "' -mindepth 1 ! -type l -printf '%y %m %P\\n'",
                    &listing);
    for (size_t at = 0; at < listing.size();) {
        size_t nl = listing.find('\n', at);
        std::string line = listing.substr(at, nl - at);
        EXPECT_TRUE(line.rfind("f 640 ", 0) == 0 || line.rfind("d 750 ", 0) == 0) << line;
        at = nl + 1;
    }
    umask(old_umask);
}

// Where only one camera writes into the folder, the rewritten files keep their names.
TEST(EventFiles, OneCameraKeepsTheNames)
{
    mt::MovieCam a(64, 48), b(64, 48);
    a.cnt->threadnr = 1;
    b.cnt->threadnr = 2; // a folder of its own
    camera_list cams({a.cnt, b.cnt});
    mt::set_str(a.cnt->conf.snappath, "lastsnap");
    struct tm t = when;
    event(a.cnt, EVENT_IMAGE_SNAPSHOT, nullptr, a.frame.data(), nullptr, nullptr, &t);
    a.timelapse(when, 0);
    a.timelapse_end(nullptr);
    EXPECT_EQ(a.files(), (std::vector<std::string>{"20270304-timelapse.avi", "lastsnap.jpg"}));
}

// The daemon with two cameras writing into one target_dir under the default names
// (events, pictures, movies and snapshots at the same seconds): every file saved is
// there at the end under a name of its own. About 10 seconds.
TEST(EventFilesDaemon, TwoCamerasSharingAFolderKeepEveryFile)
{
    if (kt::simcam_preload_env().empty())
        GTEST_SKIP() << "the simulated video device is not built";
    kt::TempDir dir;
    std::string target = dir.file("shared");
    std::string log = dir.file("kestal.log");
    kt::write_file(dir.file("cam1.conf"), "videodevice /dev/video0\n");
    kt::write_file(dir.file("cam2.conf"), "videodevice /dev/video1\n");
    kt::Daemon d;
    ASSERT_TRUE(d.start_on_simcam(
        dir.path,
        std::string(kt::SIMCAM_CONF) + "emulate_motion on\nevent_gap 1\noutput_pictures on\n"
            "ffmpeg_output_movies on\nffmpeg_video_codec mpeg4\nmax_movie_time 2\n"
            "snapshot_interval 1\nlog_level 7\ntarget_dir " + target + "\nthread " +
            dir.file("cam1.conf") + "\nthread " + dir.file("cam2.conf") + "\n",
        {"KESTAL_SIMCAM_PATHS=/dev/video0,/dev/video1", "KESTAL_SIMCAM_FPS=10"}));
    auto saved = [&] {
        std::vector<std::string> names;
        std::istringstream in(kt::read_file(log));
        const std::string mark = " saved to: ";
        for (std::string line; std::getline(in, line);)
            if (size_t at = line.find(mark); at != std::string::npos)
                names.push_back(line.substr(at + mark.size()));
        return names;
    };
    EXPECT_TRUE(kt::wait_for([&] { return saved().size() >= 100; }, 30s)) << kt::read_file(log);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0);

    std::vector<std::string> names = saved();
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size()) << "a name was saved twice";
    for (const std::string& n : distinct)
        EXPECT_TRUE(kt::file_exists(n)) << n << " was replaced or removed";
    EXPECT_GT(kt::count_files(target, "_1.jpg"), 0u) << "the cameras never met at one name";
    for (const char* link : {"lastsnap-cam1.jpg", "lastsnap-cam2.jpg"}) {
        std::string text = link_text(target + "/" + link);
        EXPECT_TRUE(distinct.count(target + "/" + text)) << link << " -> " << text;
    }
}

} // namespace
