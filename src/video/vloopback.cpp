#include "video/vloopback.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/logger.h"
#include "camera/context.h"
#include "video/v4l1_capture.h"

namespace {

std::string g_root;    // stands for "/" (tests); empty: the real root
std::string g_release; // kernel release to decide by (tests); empty: uname's

const char* const OPEN_PREFIX = "v4l_open_vidpipe";

// One open descriptor, closed unless released.
struct fd_holder {
    int fd = -1;
    fd_holder() = default;
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    ~fd_holder() { reset(-1); }
    void reset(int nfd)
    {
        if (fd >= 0)
            close(fd);
        fd = nfd;
    }
    int release()
    {
        int r = fd;
        fd = -1;
        return r;
    }
};

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};
struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};

// Which table the running kernel has: 1 the device class directory, 0 the vloopback
// table file, -1 unknown (logged).
int loopback_source()
{
    std::string release = g_release;
    if (release.empty()) {
        struct utsname u;
        if (uname(&u) < 0) {
            kestal_log(CRT, TYPE_VID, SHOW_ERRNO, "%s: Unable to execute uname", OPEN_PREFIX);
            return -1;
        }
        release = u.release;
    }
    const char* s = release.c_str();
    char* end = nullptr;
    errno = 0;
    long major = strtol(s, &end, 10);
    if (end == s || *end != '.' || errno) {
        if (!errno)
            errno = EINVAL;
        kestal_log(CRT, TYPE_VID, SHOW_ERRNO, "%s: Unable to decipher OS version", OPEN_PREFIX);
        return -1;
    }
    std::string minor(end + 1, strcspn(end + 1, ".-"));
    if (major == 2)
        // 2.5 and later have the device class directory; the minor number compares as
        // text, as the vloopback driver's own tools did
        return minor >= "5" ? 1 : 0;
    // The vloopback driver ended with the 2.6 kernels: every later kernel has the device
    // class directory, where v4l2loopback lists its devices.
    if (major >= 3)
        return 1;
    errno = EINVAL;
    kestal_log(CRT, TYPE_VID, SHOW_ERRNO, "%s: Unable to decipher OS version", OPEN_PREFIX);
    return -1;
}

// The loopback number N when `name` reads "Video loopback N input" (blank separated,
// anything after a blank that follows "input"), else -1.
int loopback_number(const char* name)
{
    std::vector<std::string> words;
    const char* p = name;
    while (*p && words.size() < 4) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p || *p == '\n')
            break;
        size_t n = strcspn(p, " \t\n");
        words.emplace_back(p, n);
        p += n;
    }
    if (words.size() < 4 || words[0] != "Video" || words[1] != "loopback" || words[3] != "input")
        return -1;
    const std::string& num = words[2];
    if (num.empty() || num.size() > 4 || strspn(num.c_str(), "0123456789") != num.size())
        return -1;
    return atoi(num.c_str());
}

int open_from_class_dir(std::string* path)
{
    std::string dir = g_root + "/sys/class/video4linux/";
    std::unique_ptr<DIR, dir_closer> d(opendir(dir.c_str()));
    if (!d) {
        kestal_log(CRT, TYPE_VID, SHOW_ERRNO, "%s: Failed to open '%s'", OPEN_PREFIX, dir.c_str());
        return -1;
    }
    fd_holder held;
    std::string held_path;
    int lowest = 9999;
    while (struct dirent* e = readdir(d.get())) {
        if (strncmp(e->d_name, "video", 5) != 0)
            continue;
        std::string name_file = dir + e->d_name + "/name";
        int nfd = open(name_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (nfd < 0)
            continue;
        char buf[255];
        ssize_t n = read(nfd, buf, 254);
        close(nfd);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        int number = loopback_number(buf);
        if (number < 0 || number >= lowest)
            continue;
        std::string dev = g_root + "/dev/" + e->d_name;
        int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        held.reset(fd);
        held_path = dev;
        lowest = number;
    }
    if (held.fd >= 0) {
        kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: Opened %s as input", OPEN_PREFIX,
                   held_path.c_str());
        if (path)
            *path = held_path;
    }
    return held.release();
}

int open_from_table_file(std::string* path)
{
    std::string table = g_root + "/proc/video/vloopback/vloopbacks";
    std::unique_ptr<FILE, file_closer> f(fopen(table.c_str(), "re"));
    if (!f) {
        kestal_log(CRT, TYPE_VID, SHOW_ERRNO, "%s: Failed to open '/proc/video/vloopback/vloopbacks'",
                   OPEN_PREFIX);
        return -1;
    }
    char line[1024];
    if (!fgets(line, sizeof line, f.get())) {
        kestal_log(CRT, TYPE_VID, SHOW_ERRNO, "%s: Unable to read vloopback version", OPEN_PREFIX);
        return -1;
    }
    fprintf(stderr, "\t%s", line);
    if (!fgets(line, sizeof line, f.get())) {
        kestal_log(CRT, TYPE_VID, SHOW_ERRNO, "%s: Unable to read vloopback explanation line",
                   OPEN_PREFIX);
        return -1;
    }
    while (fgets(line, sizeof line, f.get())) {
        size_t len = strlen(line);
        if (len <= 1)
            continue;
        line[len - 1] = '\0'; // the line end
        // number, input device, input status, output device, output status
        std::vector<std::string> fields;
        const char* p = line;
        while (fields.size() < 5) {
            size_t n = strcspn(p, "\t");
            fields.emplace_back(p, n);
            if (!p[n])
                break;
            p += n + 1;
        }
        if (fields.size() < 5 || fields[1].empty() || fields[2].compare(0, 1, "-") != 0)
            continue;
        // a device name from the table names a file in /dev, nothing outside it
        if (fields[1].find('/') != std::string::npos || fields[1] == "..")
            continue;
        std::string dev = g_root + "/dev/" + fields[1];
        int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: \tInput:  /dev/%s \tOutput: /dev/%s", OPEN_PREFIX,
                   fields[1].c_str(), fields[3].c_str());
        if (path)
            *path = dev;
        return fd;
    }
    return -1;
}

// Video4Linux2 drivers (v4l2loopback): the output format; 0, or -1 (logged).
int set_output_format(int fd, int width, int height, int type)
{
    const char* prefix = "v4l_startpipe";
    struct v4l2_format fmt = {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    fmt.fmt.pix.width = (uint32_t)width;
    fmt.fmt.pix.height = (uint32_t)height;
    bool grey = type == VIDEO_PALETTE_GREY;
    fmt.fmt.pix.pixelformat = grey ? V4L2_PIX_FMT_GREY : V4L2_PIX_FMT_YUV420;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    fmt.fmt.pix.bytesperline = (uint32_t)width;
    uint32_t size = grey ? (uint32_t)width * height : (uint32_t)width * height * 3 / 2;
    fmt.fmt.pix.sizeimage = size;
    fmt.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
    if (ioctl(fd, VIDIOC_S_FMT, &fmt) < 0) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: ioctl (VIDIOC_S_FMT)", prefix);
        return -1;
    }
    // each write is one frame of the camera's layout: a driver that changed the format
    // would show them garbled (a buffer rounded up to whole pages is fine)
    if (fmt.fmt.pix.width != (uint32_t)width || fmt.fmt.pix.height != (uint32_t)height ||
        fmt.fmt.pix.pixelformat != (grey ? V4L2_PIX_FMT_GREY : V4L2_PIX_FMT_YUV420) ||
        (fmt.fmt.pix.sizeimage && fmt.fmt.pix.sizeimage < size)) {
        kestal_log(ERR, TYPE_VID, NO_ERRNO,
                   "%s: the loopback device takes %ux%u frames of %u bytes instead of %dx%d of "
                   "%u; set the loopback's format or the camera's size to match",
                   prefix, fmt.fmt.pix.width, fmt.fmt.pix.height, fmt.fmt.pix.sizeimage, width,
                   height, size);
        return -1;
    }
    kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: Output format %s %dx%d, %u bytes a frame", prefix,
               grey ? "GREY" : "YU12", width, height, size);
    return 0;
}

// The older loopback driver's first-generation requests; 0, or -1 (logged).
int set_v4l_format(int fd, int width, int height, int type)
{
    const char* prefix = "v4l_startpipe";
    struct video_picture pic = {};
    if (ioctl(fd, VIDIOCGPICT, &pic) < 0) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: ioctl (VIDIOCGPICT)", prefix);
        return -1;
    }
    pic.palette = (uint16_t)type;
    if (ioctl(fd, VIDIOCSPICT, &pic) < 0) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: ioctl (VIDIOCSPICT)", prefix);
        return -1;
    }
    struct video_window win = {};
    if (ioctl(fd, VIDIOCGWIN, &win) < 0) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: ioctl (VIDIOCGWIN)", prefix);
        return -1;
    }
    win.width = (uint32_t)width;
    win.height = (uint32_t)height;
    if (ioctl(fd, VIDIOCSWIN, &win) < 0) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: ioctl (VIDIOCSWIN)", prefix);
        return -1;
    }
    return 0;
}

} // namespace

void vloopback_set_root(const std::string& root, const std::string& release)
{
    g_root = root;
    g_release = release;
}

int v4l_open_vidpipe(std::string* path)
{
    switch (loopback_source()) {
    case 1:
        return open_from_class_dir(path);
    case 0:
        return open_from_table_file(path);
    default:
        return -1;
    }
}

int vid_startpipe(const char* dev_name, int width, int height, int type)
{
    const char* prefix = "v4l_startpipe";
    fd_holder dev;
    errno = ENODEV;
    if (dev_name && strcmp(dev_name, "-") == 0) {
        dev.reset(v4l_open_vidpipe());
        if (dev.fd < 0)
            errno = ENODEV; // no free loopback input
    } else if (dev_name) {
        dev.reset(open(dev_name, O_RDWR | O_CLOEXEC));
        if (dev.fd >= 0)
            kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: Opened %s as input", prefix, dev_name);
    }
    if (dev.fd < 0) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: Opening %s as input failed", prefix,
                   dev_name ? dev_name : "");
        return -1;
    }
    // Current kernels' loopback driver speaks Video4Linux2 only, where the older
    // requests fail: a device that answers as Video4Linux2 gets its output format so.
    struct v4l2_capability cap = {};
    int r = ioctl(dev.fd, VIDIOC_QUERYCAP, &cap) == 0
                ? set_output_format(dev.fd, width, height, type)
                : set_v4l_format(dev.fd, width, height, type);
    if (r < 0)
        return -1;
    return dev.release();
}

int vid_putpipe(int dev, unsigned char* image, int size) { return (int)write(dev, image, size); }
