// Fixture for the capture tests: the simulated device installed under the capture
// code, the log going to a scratch file, and camera contexts with capture options.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "alg/rotate.h"
#include "base/logger.h"
#include "camera/context.h"
#include "core/camera_init.h"
#include "simcam.h"
#include "test_util.h"
#include "video/v4l2_sys.h"
#include "video/video_common.h"

class CaptureTest : public ::testing::Test {
protected:
    kt::TempDir dir;
    std::string log_path;
    simcam_config sim;
    std::string device = "/dev/video0";
    std::vector<std::unique_ptr<context>> cams;
    std::vector<std::vector<unsigned char>> frames;

    void SetUp() override
    {
        log_path = dir.file("capture.log");
        set_logfile(log_path.c_str());
        set_log_level(INF);
        sim.fps = 200;
        v4l2_sys_set(simcam_ops());
    }
    void TearDown() override
    {
        for (auto& c : cams) {
            if (c->video_dev >= 0)
                vid_close(c.get());
            free(c->conf.filepath); // the "." of kestal_init
        }
        v4l2_sys_set(nullptr);
        set_log_mode(LOG_TO_SYSLOG);
    }

    // Applies `sim` to the devices opened from now on.
    void configure() { simcam_configure(sim); }

    // A camera on `device` with the capture options a configuration gives by default.
    context* camera(int threadnr, int input = -1, int width = 640, int height = 480)
    {
        auto c = std::make_unique<context>();
        c->threadnr = threadnr;
        c->conf.video_device = const_cast<char*>(device.c_str());
        c->conf.width = width;
        c->conf.height = height;
        c->conf.input = input;
        c->conf.norm = 0;
        c->conf.v4l2_palette = 17;
        c->conf.roundrobin_frames = 1;
        c->conf.roundrobin_skip = 1;
        c->conf.power_line_frequency = -1;
        c->conf.frame_limit = 25;
        cams.push_back(std::move(c));
        frames.emplace_back();
        return cams.back().get();
    }

    // vid_start, and the buffers vid_next needs, sized from the result.
    int start(context* c)
    {
        c->video_dev = vid_start(c);
        if (c->video_dev >= 0)
            buffers(c);
        return c->video_dev;
    }
    void buffers(context* c)
    {
        for (size_t i = 0; i < cams.size(); i++)
            if (cams[i].get() == c) {
                frames[i].assign(c->imgs.size, 0x5a);
                c->imgs.image_virgin = frames[i].data();
            }
        common.emplace_back((size_t)c->imgs.width * c->imgs.height * 3);
        c->imgs.common_buffer = common.back().data();
        c->rotate_data.cap_width = c->imgs.width;
        c->rotate_data.cap_height = c->imgs.height;
    }
    unsigned char* frame(context* c) { return c->imgs.image_virgin; }

    std::string log() const { return kt::read_file(log_path); }
    bool logged(const std::string& s) const { return log().find(s) != std::string::npos; }
    static bool traced(const std::string& s)
    {
        for (auto& l : simcam_trace())
            if (l == s)
                return true;
        return false;
    }
    static int trace_count(const std::string& prefix)
    {
        int n = 0;
        for (auto& l : simcam_trace())
            if (l.rfind(prefix, 0) == 0)
                n++;
        return n;
    }

private:
    std::vector<std::vector<unsigned char>> common;
};
