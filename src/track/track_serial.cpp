// The pan/tilt controllers on a serial port: a stepper motor controller and a servo
// controller that answer every three-byte command with one byte, and the iomojo camera.
// REQUIRES for every function here: the caller holds the camera's tracking lock.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "base/logger.h"
#include "camera/context.h"
#include "track/track_serial.h"

namespace {

// One reply byte, waited for at most `wait_ms` from now; -1 when none came. The port's
// reads return at once; the wait sleeps in poll instead of spinning. (Waiting until the
// clock passes the current second, as a whole-second clock would, leaves a command sent
// just before a second's end almost no time for its reply.)
int read_reply(int fd, int wait_ms)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        unsigned char b;
        ssize_t n = read(fd, &b, 1);
        if (n == 1)
            return b;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= wait_ms)
            return -1;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)std::min(wait_ms - waited, 100L)) < 0 && errno != EINTR)
            return -1;
    }
}

// How long the controllers get to answer: a second, and two for the iomojo.
constexpr int REPLY_WAIT_MS = 1000;
constexpr int IOMOJO_REPLY_WAIT_MS = 2000;

// Raw 8N1 at `baud`, receiver on, modem lines and parity errors ignored, reads that
// return at once; pending input flushed first. -1 on failure.
int serial_setup(int fd, speed_t baud)
{
    struct termios t = {};
    if (tcgetattr(fd, &t) < 0)
        return -1;
    tcflush(fd, TCIFLUSH);
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, baud) < 0 || cfsetospeed(&t, baud) < 0)
        return -1;
    return tcsetattr(fd, TCSANOW, &t);
}

const char* port_name(const trackoptions& t);

// Opens and sets up the port into track.dev; false when it could not (logged under the
// caller's name `who`; the servo's set-up failure carries no errno). `tell` also logs
// the success.
bool serial_open(trackoptions& t, speed_t baud, const char* who, int setup_errno, bool tell)
{
    int fd = t.port ? open(t.port, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd < 0) {
        kestal_log(ERR, TYPE_TRK, SHOW_ERRNO, "%s: Unable to open serial device %s", who,
                   port_name(t));
        return false;
    }
    if (serial_setup(fd, baud) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        t.dev = -1;
        kestal_log(ERR, TYPE_TRK, setup_errno, "%s: Unable to initialize serial device %s", who,
                   port_name(t));
        return false;
    }
    t.dev = fd;
    if (tell)
        kestal_log(NTC, TYPE_TRK, NO_ERRNO, "%s: Opened serial device %s and initialize, fd %i",
                   who, port_name(t), t.dev);
    return true;
}

const char* port_name(const trackoptions& t) { return t.port ? t.port : ""; }

// A motor's runs are polled until the controller reports them done. A controller that
// never does would hold the camera thread for good: the polling pauses between status
// requests, gives way when the camera finishes, and gives up after a bound.
constexpr int STEPPER_POLL_MS = 20;
constexpr int STEPPER_POLL_LIMIT_S = 60;

void stepper_wait_done(context* cnt, unsigned int motor, unsigned int busy_bit)
    REQUIRES(cnt->track.lock.m)
{
    time_t start = time(nullptr);
    while (stepper_command(cnt, motor, 0, 0) & busy_bit) {
        if (cnt->finish) {
            kestal_log(NTC, TYPE_TRK, NO_ERRNO, "%s: camera finishing, motor %u left running",
                       "stepper_center", motor);
            return;
        }
        if (time(nullptr) - start > STEPPER_POLL_LIMIT_S) {
            kestal_log(ERR, TYPE_TRK, NO_ERRNO,
                       "%s: motor %u still reports a run after %d s - check the controller on %s",
                       "stepper_center", motor, STEPPER_POLL_LIMIT_S, port_name(cnt->track));
            return;
        }
        usleep(STEPPER_POLL_MS * 1000);
    }
}

// How far `pos` lies from the middle of `size`, and the command that turns towards it:
// `below` when it lies before the middle, `above` after it, 0 in the middle.
unsigned int axis_offset(int pos, int size, unsigned int below, unsigned int above,
                         unsigned int* command)
{
    *command = 0;
    if (pos < size / 2) {
        *command = below;
        return (unsigned int)(size / 2 - pos);
    }
    if (pos > size / 2) {
        *command = above;
        return (unsigned int)(pos - size / 2);
    }
    return 0;
}

// Servo: the range check of a relative move from `position` by `data`.
bool servo_in_range(int position, int data, int minimum, int maximum)
{
    return !(position + data > maximum || position - data < minimum);
}

} // namespace

// ---- stepper ----

// One three-byte command and its reply byte, for the stepper and the servo controller:
// the reply, or 0 (logged) when the command could not be sent or no reply came. The
// servo also logs what it sends and gets; only the stepper's messages carry errno.
static unsigned int serial_command(context* cnt, const char* who, bool servo, unsigned int motor,
                                   unsigned int command, unsigned int data)
    REQUIRES(cnt->track.lock.m)
{
    trackoptions& t = cnt->track;
    const int errno_flag = servo ? NO_ERRNO : SHOW_ERRNO;
    if (servo)
        kestal_log(INF, TYPE_TRK, NO_ERRNO,
                   "%s: SENDS port %s dev fd %i, motor %hu command %hu data %hu", who,
                   port_name(t), t.dev, (unsigned short)motor, (unsigned short)command,
                   (unsigned short)data);
    unsigned char buf[3] = {(unsigned char)motor, (unsigned char)command, (unsigned char)data};
    if (write(t.dev, buf, 3) != 3) {
        kestal_log(NTC, TYPE_TRK, errno_flag, "%s: port %s dev fd %i, motor %hu command %hu data %hu",
                   who, port_name(t), t.dev, (unsigned short)motor, (unsigned short)command,
                   (unsigned short)data);
        return 0;
    }
    int reply = read_reply(t.dev, REPLY_WAIT_MS);
    if (reply < 0) {
        kestal_log(ERR, TYPE_TRK, errno_flag, "%s: Status byte timeout!", who);
        return 0;
    }
    if (servo)
        kestal_log(INF, TYPE_TRK, NO_ERRNO, "%s: Command return %d", who, reply);
    return (unsigned int)reply;
}

unsigned int stepper_command(context* cnt, unsigned int motor, unsigned int command,
                             unsigned int data)
{
    return serial_command(cnt, __func__, false, motor, command, data);
}

unsigned int stepper_center(context* cnt, int x_offset, int y_offset)
{
    trackoptions& t = cnt->track;
    if (t.dev < 0) {
        kestal_log(NTC, TYPE_TRK, NO_ERRNO, "%s: Try to open serial device %s", __func__,
                   port_name(t));
        if (!serial_open(t, B9600, __func__, SHOW_ERRNO, true))
            return 0;
    }
    // Each axis runs to its end stop, then back to the middle of its range plus the offset.
    stepper_command(cnt, t.motorx, 7, t.speed);
    stepper_command(cnt, t.motorx, 1, (unsigned int)t.maxx);
    stepper_wait_done(cnt, t.motorx, 1);
    stepper_command(cnt, t.motorx, 2, (unsigned int)(t.maxx / 2 + x_offset * (int)t.stepsize));
    stepper_wait_done(cnt, t.motorx, 2);

    stepper_command(cnt, t.motory, 7, t.speed);
    stepper_command(cnt, t.motory, 1, (unsigned int)t.maxy);
    stepper_wait_done(cnt, t.motory, 1);
    stepper_command(cnt, t.motory, 2, (unsigned int)(t.maxy / 2 + y_offset * (int)t.stepsize));
    stepper_wait_done(cnt, t.motory, 2);
    return t.move_wait;
}

unsigned int stepper_move(context* cnt, coord* cent, images* imgs)
{
    trackoptions& t = cnt->track;
    if (t.dev < 0) {
        kestal_log(WRN, TYPE_TRK, NO_ERRNO, "%s: No device %s started yet , trying stepper_center()",
                   __func__, port_name(t));
        if (!stepper_center(cnt, 0, 0)) {
            kestal_log(ERR, TYPE_TRK, SHOW_ERRNO,
                       "%s: failed to initialize stepper device on %s , fd [%i].", __func__,
                       port_name(t), t.dev);
            return 0;
        }
        kestal_log(NTC, TYPE_TRK, NO_ERRNO, "%s: succeed , device started %s , fd [%i]", __func__,
                   port_name(t), t.dev);
    }
    unsigned int command;
    unsigned int steps = axis_offset(cent->x, imgs->width, 1, 2, &command) * t.stepsize /
                         (unsigned int)imgs->width;
    if (steps)
        stepper_command(cnt, t.motorx, command, steps);
    steps = axis_offset(cent->y, imgs->height, 1, 2, &command) * t.stepsize /
            (unsigned int)imgs->height;
    if (steps)
        stepper_command(cnt, t.motory, command, steps);
    return t.move_wait;
}

// ---- servo ----

unsigned int servo_command(context* cnt, unsigned int motor, unsigned int command,
                           unsigned int data)
{
    return serial_command(cnt, __func__, true, motor, command, data);
}

static unsigned int servo_open(context* cnt) REQUIRES(cnt->track.lock.m)
{
    return serial_open(cnt->track, B9600, __func__, NO_ERRNO, true) ? 1 : 0;
}

unsigned int servo_center(context* cnt, int x_offset, int y_offset)
{
    trackoptions& t = cnt->track;
    if (t.dev < 0 && !servo_open(cnt)) {
        kestal_log(ERR, TYPE_TRK, NO_ERRNO, "%s: Problem opening servo!", __func__);
        return 0;
    }
    kestal_log(INF, TYPE_TRK, NO_ERRNO,
               "%s: X-offset %d, Y-offset %d, x-position %d. y-position %d,reversex %d, reversey "
               "%d , stepsize %d",
               __func__, x_offset, y_offset, t.homex + x_offset * (int)t.stepsize,
               t.homey + y_offset * (int)t.stepsize, (int)t.motorx_reverse, (int)t.motory_reverse,
               (int)t.stepsize);
    int step = (int)t.stepsize;
    int x = t.motorx_reverse ? 256 - (int)t.homex - x_offset * step : (int)t.homex + x_offset * step;
    if (t.minx <= x && x <= t.maxx) {
        servo_command(cnt, t.motorx, 7, t.speed);
        servo_command(cnt, t.motorx, 8, (unsigned int)x);
    }
    int y = t.motory_reverse ? 256 - (int)t.homey - y_offset * step : (int)t.homey + y_offset * step;
    if (t.miny <= y && y <= t.maxy) {
        servo_command(cnt, t.motory, 7, t.speed);
        servo_command(cnt, t.motory, 8, (unsigned int)y);
    }
    return t.move_wait;
}

// A relative servo turn of `data` positions after the range check from the current
// position; false (logged) when it would leave [minimum, maximum].
static bool servo_turn(context* cnt, char axis, unsigned int motor, unsigned int command,
                       int data, int minimum, int maximum) REQUIRES(cnt->track.lock.m)
{
    int position = (int)servo_command(cnt, motor, 9, 0);
    if (!servo_in_range(position, data, minimum, maximum)) {
        kestal_log(ERR, TYPE_TRK, NO_ERRNO, "%s: %c %d value out of range! (%d - %d)",
                   "servo_move", axis, data, minimum, maximum);
        return false;
    }
    servo_command(cnt, motor, 7, cnt->track.speed);
    servo_command(cnt, motor, command, (unsigned int)data);
    return true;
}

unsigned int servo_move(context* cnt, coord* cent, images* imgs, unsigned int manual)
{
    trackoptions& t = cnt->track;
    if (t.dev < 0 && !servo_center(cnt, 0, 0)) {
        kestal_log(ERR, TYPE_TRK, NO_ERRNO, "%s: Problem opening servo!", __func__);
        return 0;
    }
    kestal_log(INF, TYPE_TRK, NO_ERRNO, "%s: cent->x %d, cent->y %d, reversex %d,reversey %d manual %d",
               __func__, cent->x, cent->y, (int)t.motorx_reverse, (int)t.motory_reverse, manual);

    if (manual) {
        struct axis {
            char name;
            int amount;
            unsigned int motor, reverse;
            int minimum, maximum;
        } axes[2] = {
            {'x', cent->x, t.motorx, t.motorx_reverse, t.minx, t.maxx},
            {'y', cent->y, t.motory, t.motory_reverse, t.miny, t.maxy},
        };
        for (const axis& a : axes) {
            if (a.amount == 0)
                continue;
            int m = a.amount * (int)t.stepsize;
            unsigned int command = ((m > 0 && a.reverse) || (m < 0 && !a.reverse)) ? 1 : 2;
            if (!servo_turn(cnt, a.name, a.motor, command, abs(m), a.minimum, a.maximum))
                return 0;
        }
        return t.move_wait;
    }

    // Automatic: each axis turns towards the motion by its share of the picture.
    struct axis {
        char name;
        int pos, size;
        unsigned int motor, below, above;
        int minimum, maximum;
    } axes[2] = {
        {'X', cent->x, imgs->width, t.motorx, t.motorx_reverse ? 2u : 1u,
         t.motorx_reverse ? 1u : 2u, t.minx, t.maxx},
        {'Y', cent->y, imgs->height, t.motory, t.motory_reverse ? 1u : 2u,
         t.motory_reverse ? 2u : 1u, t.miny, t.maxy},
    };
    for (const axis& a : axes) {
        unsigned int command;
        unsigned int offset = axis_offset(a.pos, a.size, a.below, a.above, &command);
        kestal_log(INF, TYPE_TRK, NO_ERRNO, "%s: %c offset %d", __func__, a.name, offset);
        unsigned int data = offset * t.stepsize / (unsigned int)a.size;
        if (!data || !command)
            continue;
        if (!servo_turn(cnt, a.name == 'X' ? 'x' : 'y', a.motor, command, (int)data, a.minimum,
                        a.maximum))
            return 0;
        kestal_log(INF, TYPE_TRK, NO_ERRNO,
                   "%s: %c cent->x %d, cent->y %d, reversex %d,reversey %d motor%c %d data %d "
                   "command %d",
                   __func__, a.name, cent->x, cent->y, (int)t.motorx_reverse, (int)t.motory_reverse,
                   a.name == 'X' ? 'x' : 'y', a.motor, data, command);
    }
    return t.move_wait;
}

// ---- iomojo ----

unsigned int iomojo_command(context* cnt, const unsigned char* bytes, int len, int want_reply)
{
    trackoptions& t = cnt->track;
    if (write(t.dev, bytes, (size_t)len) != len)
        return 0;
    if (!want_reply)
        return 0;
    int reply = read_reply(t.dev, IOMOJO_REPLY_WAIT_MS);
    if (reply < 0) {
        kestal_log(ERR, TYPE_TRK, SHOW_ERRNO, "%s: Return byte timeout!", __func__);
        return 0;
    }
    return (unsigned int)reply;
}

static void iomojo_setspeed(context* cnt, unsigned int speed) REQUIRES(cnt->track.lock.m)
{
    unsigned char msg[3] = {0xFD, (unsigned char)cnt->track.iomojo_id, (unsigned char)speed};
    if (iomojo_command(cnt, msg, 3, 1) != 'P')
        kestal_log(ERR, TYPE_TRK, SHOW_ERRNO, "%s: Unable to set camera speed", __func__);
}

static void iomojo_movecam(context* cnt, unsigned int flags, unsigned int pan, unsigned int tilt)
    REQUIRES(cnt->track.lock.m)
{
    unsigned char msg[5] = {0xFE, (unsigned char)cnt->track.iomojo_id, (unsigned char)flags,
                            (unsigned char)std::min(pan, 180u), (unsigned char)std::min(tilt, 60u)};
    iomojo_command(cnt, msg, 5, 0);
}

unsigned int iomojo_center(context* cnt, int x_offset, int y_offset)
{
    trackoptions& t = cnt->track;
    if (t.dev < 0) {
        if (!serial_open(t, B19200, __func__, SHOW_ERRNO, false))
            return 0;
    }
    iomojo_setspeed(cnt, 0x28);
    unsigned char home[2] = {0xF9, (unsigned char)t.iomojo_id};
    iomojo_command(cnt, home, 2, 0);
    if (x_offset || y_offset) {
        unsigned int flags = (x_offset > 0 ? 1 : 2) | (y_offset > 0 ? 8 : 4);
        iomojo_movecam(cnt, flags, (unsigned int)abs(x_offset), (unsigned int)abs(y_offset));
    }
    kestal_log(INF, TYPE_TRK, NO_ERRNO, "%s: succeed", __func__);
    return t.move_wait;
}

// How far `pos` lies from the middle `mid` of an axis; adds the axis's direction bit
// (`below` or `above` the middle) to *flags when it lies off it.
static int iomojo_axis(int pos, int mid, unsigned int below, unsigned int above,
                       unsigned int* flags)
{
    if (pos < mid) {
        *flags |= below;
        return mid - pos;
    }
    if (pos > mid) {
        *flags |= above;
        return pos - mid;
    }
    return 0;
}

unsigned int iomojo_move(context* cnt, coord* cent, images* imgs)
{
    trackoptions& t = cnt->track;
    if (t.dev < 0 && !iomojo_center(cnt, 0, 0))
        return 0;
    int width = imgs->width, height = imgs->height;
    unsigned int flags = 0;
    // the direction bits as iomojo_center sets them
    int dx = iomojo_axis(cent->x, width / 2, 2, 1, &flags);
    int dy = iomojo_axis(cent->y, height / 2, 4, 8, &flags);
    int nx = dx * 72 / width;
    int ny = dy * 72 / height;
    if (!nx && !ny)
        return 0;
    unsigned int pan = std::min((unsigned int)nx, 180u), tilt = std::min((unsigned int)ny, 60u);
    iomojo_movecam(cnt, flags, pan, tilt);
    return std::max(pan, tilt) * 25 / 90;
}
