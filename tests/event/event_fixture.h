// Shared set-up of the event and picture tests: a camera context with a YUV 4:2:0 or
// grey frame, a JPEG decoder and the EXIF reader.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "base/helpers.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"

namespace evt {

// A context of width x height with one current frame (image ring entry 0).
struct camera {
    context* cnt;
    image_data frame;
    std::vector<unsigned char> pixels;

    camera(int width, int height, int type = VIDEO_PALETTE_YUV420P)
    {
        cnt = new context();
        context_init(cnt);
        cnt->conf = conf_template;
        malloc_strings(cnt);
        images_set_geometry(&cnt->imgs, width, height, type);
        pixels.resize(cnt->imgs.size);
        fill(0);
        frame.image = pixels.data();
        frame.timestamp = 1367673255; // 2013-05-04 13:14:15 UTC
        gmtime_r(&frame.timestamp, &frame.timestamp_tm);
        cnt->current_image = &frame;
        cnt->events.event_nr = 1;
    }
    ~camera()
    {
        cnt->current_image = nullptr;
        conf_free_strings(cnt);
        delete cnt;
    }
    // A gradient picture that varies with `seed`.
    void fill(int seed)
    {
        int w = cnt->imgs.width, h = cnt->imgs.height;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                pixels[(size_t)y * w + x] = (unsigned char)((x + y + seed * 37) & 0xff);
        for (size_t i = (size_t)w * h; i < pixels.size(); i++)
            pixels[i] = (unsigned char)(64 + (i * 7 + seed) % 128);
    }
    void set(conf_word<char*>& field, const char* value)
    {
        free(field);
        field = mystrdup(value);
    }
};

struct decoded {
    int width = 0, height = 0, components = 0;
    std::vector<unsigned char> pixels;
};
// Decodes a JPEG with libjpeg; false when the library refuses it.
bool decode_jpeg(const unsigned char* data, size_t size, decoded* out);
bool decode_jpeg_file(const std::string& path, decoded* out);
// The APP1 "Exif" segment of a JPEG (from "Exif\0\0" on), empty when there is none.
std::vector<unsigned char> exif_segment(const std::vector<unsigned char>& jpeg);
std::vector<unsigned char> read_bytes(const std::string& path);
// exiftool's "-s -s -s TAG" answer for a file, without the trailing newline.
std::string exiftool_tag(const std::string& path, const std::string& tag);
// The lines of a file (a command's output), without their newlines.
std::vector<std::string> lines_of(const std::string& path);


} // namespace evt
