// The clips of the scene set and the renderer that draws them (see scene_clips.h).
//
// The model, in the order the renderer applies it:
//   reflectance  a wall of bricks with a window and a plain garage door, paving and a
//                strip of grass; the person and the branch in front of it;
//   light        daylight (dimmed by the cloud shadow), the wall lamp, the headlight
//                beam, or in infrared the camera's own light, brightest in the middle;
//   camera       exposure, then the encoding exponent, then sensor noise (fine grain,
//                a night picture's blotches, hot pixels);
//   on top       rain streaks and snow flakes, and a low-rate stream's pictures that
//                lose detail and brightness between key frames.
#include "scene_clips.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "jpeg_encode.h"

namespace scenes {

namespace {

// The 8 by 8 block loop in the renderer and the halved chroma planes of render_yuv420 both count
// on W and H dividing evenly, so a new picture size has to be a multiple of 8 in each direction.
constexpr int W = WIDTH, H = HEIGHT, N = WIDTH * HEIGHT;
constexpr double PI = 3.14159265358979323846;
// Rows above this one are wall, this row and those below it are ground. The window and door
// positions and the far walker's feet at row 208 are chosen to fit it.
constexpr int WALL_BOTTOM = 200;

// ---- deterministic randomness ----

struct Rng {
    // Xorshift state. It must not be zero, because zero maps to itself and the generator would
    // return 0 for good; the constructor therefore swaps a zero seed for a constant.
    uint32_t s;
    explicit Rng(uint32_t seed) : s(seed ? seed : 0x9e3779b9u) { next(); }
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // The top 24 bits divided by 2^24. The largest result is 16777215/16777216, so 1.0 is not
    // reached, but 0 is possible and callers that take a logarithm must guard against it.
    double uniform() { return (next() >> 8) * (1.0 / 16777216.0); } // [0, 1)
    double range(double a, double b) { return a + (b - a) * uniform(); }
};

// Hashes the clip's name, the frame and a salt into a seed, so a frame's random parts depend on
// nothing else and frames can be drawn in any order. The salt keeps the users apart: 1 for sensor
// noise, 2 for rain, 1000 + k for snow flake k. Renaming a clip changes its noise.
uint32_t seed_of(const Clip& clip, int frame, uint32_t salt)
{
    uint32_t h = 2166136261u;
    for (const char* p = clip.name; *p; p++)
        h = (h ^ (unsigned char)*p) * 16777619u;
    h = (h ^ (uint32_t)frame) * 16777619u;
    return (h ^ salt) * 2654435761u;
}

// Rises from 0 at e0 to 1 at e1 with a flat slope at both ends. e0 and e1 must differ, since their
// difference is the divisor.
double smoothstep(double e0, double e1, double x)
{
    double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// ---- the still world, made once ----

struct World {
    // One entry per pixel, row by row: daylight reflectance, the factor that turns it into
    // infrared reflectance, and the light the wall lamp and the camera's own infrared light throw
    // on that spot.
    std::vector<float> albedo, ir_factor, lamp_field, ir_field;
    std::vector<unsigned char> cb, cr;
    std::vector<float> gauss; // 65536 standard normal samples
    // the branch in its own frame: coverage and reflectance, pivot at (BX, BY)
    static constexpr int BW = 380, BH = 280, BX = 360, BY = 14;
    // Where the canvas point (BX, BY) lands in the picture. It lies above the top row, so the
    // branch swings about a point that is out of sight.
    static constexpr double PIVOT_X = 655, PIVOT_Y = -12;
    std::vector<float> branch_cover, branch_albedo;
};

// Fills the per-pixel fields by index, so world() has to size them first. The fixed seed makes the
// same wall each run.
void make_wall_and_ground(World& w)
{
    Rng rng(12345);
    std::vector<float> fine(N);
    for (float& f : fine)
        f = (float)(rng.uniform() - 0.5);
    // per-brick and per-slab shades
    std::vector<float> brick(64 * 64), slab(64 * 64);
    // One shade per brick, looked up by row and column modulo 64, so the table cannot be overrun
    // whatever the picture size.
    for (float& b : brick)
        b = (float)rng.range(-0.06, 0.06);
    for (float& s : slab)
        s = (float)rng.range(-0.05, 0.05);
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const int i = y * W + x;
            float a, f = 1.0f;
            int cb = 128, cr = 128;
            if (y < WALL_BOTTOM) {
                // Odd rows are shifted by half a brick. For x = 30, y = 20: row 1, off 20, so col
                // = 50 / 40 = 1, and the remainders 6 and 10 are past the two-pixel joints, which
                // makes it brick and not mortar.
                const int row = y / 14, off = (row & 1) ? 20 : 0, col = (x + off) / 40;
                const bool mortar = y % 14 < 2 || (x + off) % 40 < 2;
                a = mortar ? 0.52f : 0.30f + brick[(row % 64) * 64 + col % 64];
                a += 0.04f * fine[i];
                cb = mortar ? 126 : 116;
                cr = mortar ? 130 : 148;
                // the window: dark glass in a light frame
                if (x >= 70 && x < 200 && y >= 36 && y < 140) {
                    // A border six pixels wide and an upright bar of the same width in the middle;
                    // what remains is glass.
                    const bool frame = x < 76 || x >= 194 || y < 42 || y >= 134 || (x >= 132 && x < 138);
                    a = frame ? 0.70f : 0.07f + 0.02f * fine[i];
                    cb = cr = 128;
                    // Glass returns half as much in infrared as in daylight, the frame the same.
                    f = frame ? 1.0f : 0.5f;
                }
                // the garage door: plain paint with shallow panel lines
                if (x >= 300 && x < 470 && y >= 56) {
                    // Panel lines two rows high, repeating each 28 rows from the top of the door.
                    // The door ends where the wall does, because this branch covers wall rows
                    // alone.
                    a = (y - 56) % 28 < 2 ? 0.50f : 0.60f;
                    a += 0.01f * fine[i];
                    cb = 120;
                    cr = 126;
                }
            } else {
                const int row = (y - WALL_BOTTOM) / 30, off = (row & 1) ? 30 : 0;
                const int col = (x + off) / 60;
                const bool gap = (y - WALL_BOTTOM) % 30 < 2 || (x + off) % 60 < 2;
                a = gap ? 0.22f : 0.37f + slab[(row % 64) * 64 + col % 64];
                a += 0.05f * fine[i];
                // a strip of grass on the left, bright in infrared
                if (x < 130 && y > 300) {
                    a = 0.20f + 0.09f * fine[i] + 0.03f * (float)sin(x * 0.9 + y * 0.3);
                    cb = 108;
                    cr = 112;
                    f = 1.8f;
                }
            }
            // Shades and grain are added without a check above, so the sum is brought into a
            // plausible reflectance range here.
            w.albedo[i] = std::clamp(a, 0.02f, 0.95f);
            w.ir_factor[i] = f;
            w.cb[i] = (unsigned char)cb;
            w.cr[i] = (unsigned char)cr;
            const double dl = hypot(x - 235.0, y - 22.0);
            // The lamp's light is 2.0 at the lamp, 0.6 + 1.4 / 2 = 1.3 at 300 pixels from it, and
            // sinks towards 0.6 far away, so no part of the yard stays unlit.
            w.lamp_field[i] = (float)(0.6 + 1.4 / (1 + (dl / 300) * (dl / 300)));
            const double r = hypot(x - 320.0, y - 260.0) / 400.0;
            // Infrared light is 1.25 in the middle and 0.5 at 400 pixels from it. The floor of 0.4
            // takes over a little further out, where the parabola would go on to zero and below.
            w.ir_field[i] = (float)std::max(0.4, 1.25 - 0.75 * r * r);
        }
    }
}

// A thick line into the branch canvas.
void branch_limb(World& w, double x0, double y0, double x1, double y1, double t0, double t1,
                 float albedo)
{
    // Each canvas pixel is projected on the line, and the distance to the nearest point of it is
    // compared with half the thickness there. The two end points must differ, because len is a
    // divisor.
    const double len = hypot(x1 - x0, y1 - y0);
    for (int y = 0; y < World::BH; y++) {
        for (int x = 0; x < World::BW; x++) {
            // Position along the line, 0 at the start and 1 at the end. Clamping it below measures
            // pixels beyond an end from the end point, which rounds the ends.
            double u = ((x - x0) * (x1 - x0) + (y - y0) * (y1 - y0)) / (len * len);
            u = std::clamp(u, 0.0, 1.0);
            const double d = hypot(x - (x0 + u * (x1 - x0)), y - (y0 + u * (y1 - y0)));
            const double half = (t0 + u * (t1 - t0)) / 2;
            if (d <= half) {
                w.branch_cover[y * World::BW + x] = 1;
                w.branch_albedo[y * World::BW + x] = albedo;
            }
        }
    }
}

// Draws limb, twigs and leaves in that order, later shapes replacing earlier ones, and blurs the
// coverage last so that the outline of the whole is softened once.
void make_branch(World& w)
{
    w.branch_cover.assign(World::BW * World::BH, 0);
    // The starting reflectance matters: blurring spreads coverage one pixel past the drawn shapes,
    // and those pixels are blended with this value.
    w.branch_albedo.assign(World::BW * World::BH, 0.1f);
    // The limb starts at (BX, BY), the pivot, so it stays attached when the branch turns. Its four
    // pieces taper from 16 to 4 pixels, each starting as thick as the one before it ends.
    const double pts[][2] = {{360, 14}, {300, 62}, {240, 98}, {185, 122}, {140, 138}};
    for (int k = 0; k < 4; k++)
        branch_limb(w, pts[k][0], pts[k][1], pts[k + 1][0], pts[k + 1][1], 16 - 3 * k,
                    13 - 3 * k, 0.08f);
    Rng rng(777);
    // twigs off the limb, each with a cluster of leaves
    for (int k = 0; k < 14; k++) {
        const int seg = k % 4;
        const double u = rng.uniform();
        const double bx = pts[seg][0] + u * (pts[seg + 1][0] - pts[seg][0]);
        const double by = pts[seg][1] + u * (pts[seg + 1][1] - pts[seg][1]);
        // An angle of PI / 2 points straight down, as y grows downwards. Twigs lean 0.6 to 2.4
        // radians from that, even and odd ones to opposite sides.
        const double ang = rng.range(0.6, 2.4) * ((k & 1) ? 1 : -1) + PI / 2;
        const double len = rng.range(25, 50);
        const double ex = bx + cos(ang) * len, ey = by + sin(ang) * len;
        branch_limb(w, bx, by, ex, ey, 5, 2, 0.09f);
        for (int l = 0; l < 12; l++) {
            const double lx = ex + rng.range(-22, 22), ly = ey + rng.range(-16, 16);
            const double rx = rng.range(7, 12), ry = rng.range(4, 7), rot = rng.range(0, PI);
            const float la = (float)rng.range(0.12, 0.18);
            for (int y = std::max(0, (int)(ly - 13)); y < std::min(World::BH, (int)(ly + 13)); y++)
                for (int x = std::max(0, (int)(lx - 13)); x < std::min(World::BW, (int)(lx + 13)); x++) {
                    // The offset is turned into the leaf's own axes and tested against its
                    // ellipse. The longest half axis is under 12, so the 13-pixel box around the
                    // centre holds the whole leaf.
                    const double dx = x - lx, dy = y - ly;
                    const double a = (dx * cos(rot) + dy * sin(rot)) / rx;
                    const double b = (-dx * sin(rot) + dy * cos(rot)) / ry;
                    if (a * a + b * b <= 1) {
                        w.branch_cover[y * World::BW + x] = 1;
                        w.branch_albedo[y * World::BW + x] = la;
                    }
                }
        }
    }
    // soft edges
    std::vector<float> c = w.branch_cover;
    // A 3 by 3 mean read from the copy, so already blurred pixels do not feed into their
    // neighbours. A pixel just outside a straight edge has three covered neighbours and gets 3 / 9
    // = 0.33. The outermost canvas pixels are left as drawn.
    for (int y = 1; y < World::BH - 1; y++)
        for (int x = 1; x < World::BW - 1; x++) {
            float s = 0;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++)
                    s += c[(y + dy) * World::BW + x + dx];
            w.branch_cover[y * World::BW + x] = s / 9;
        }
}

// The first call builds the world and later ones return the same object. call_once makes
// simultaneous first callers wait until it is complete; after that it is only read, so threads may
// share it.
const World& world()
{
    static World w;
    static std::once_flag once;
    std::call_once(once, [] {
        w.albedo.resize(N);
        w.ir_factor.resize(N);
        w.lamp_field.resize(N);
        w.ir_field.resize(N);
        w.cb.resize(N);
        w.cr.resize(N);
        make_wall_and_ground(w);
        make_branch(w);
        // The size is tied to the 0xffff mask the renderer uses to pick a sample, and must be even
        // because the loop below writes pairs.
        w.gauss.resize(65536);
        Rng rng(4242);
        for (size_t i = 0; i < w.gauss.size(); i += 2) {
            // Box-Muller
            double u1 = std::max(rng.uniform(), 1e-12), u2 = rng.uniform();
            // u1 has a floor of 1e-12 because uniform() can return 0, whose logarithm is infinite;
            // r therefore stays below about 7.5.
            double r = sqrt(-2 * log(u1));
            w.gauss[i] = (float)(r * cos(2 * PI * u2));
            w.gauss[i + 1] = (float)(r * sin(2 * PI * u2));
        }
    });
    return w;
}

// ---- the person ----

struct Limb {
    double px, py, len, width, angle; // pivot, length down from it, swing
};

// Reflectance of the person at (x, y), or a negative value where the person is not.
// Colour of the person's clothes in *cb, *cr.
struct PersonShape {
    // x is the middle of the body and y the row of the feet. All other measures are fractions of
    // the height h, so one shape serves near and far people.
    double x, y, h;
    Limb limbs[4]; // two arms, two legs
    double head_x, head_y, head_rx, head_ry;
    double torso_x0, torso_x1, torso_y0, torso_y1;

    PersonShape(const SceneState& s) : x(s.person_x), y(s.person_y), h(s.person_height)
    {
        // A walking person swings fully, a standing one at 4 percent of that, so the outline is
        // almost but not quite still.
        const double swing = s.person_walking ? sin(s.person_phase) : 0.04 * sin(s.person_phase);
        // Arm and leg of one side get opposite signs, as in a real gait. The legs hang from 0.48 h
        // and are 0.48 h long, so with no swing they end exactly on the feet's row.
        limbs[0] = {x - 0.14 * h, y - 0.80 * h, 0.36 * h, 0.06 * h, 0.40 * swing};
        limbs[1] = {x + 0.14 * h, y - 0.80 * h, 0.36 * h, 0.06 * h, -0.40 * swing};
        limbs[2] = {x - 0.05 * h, y - 0.48 * h, 0.48 * h, 0.09 * h, -0.45 * swing};
        limbs[3] = {x + 0.05 * h, y - 0.48 * h, 0.48 * h, 0.09 * h, 0.45 * swing};
        head_x = x;
        head_y = y - 0.905 * h;
        head_rx = 0.065 * h;
        head_ry = 0.075 * h;
        torso_x0 = x - 0.13 * h;
        torso_x1 = x + 0.13 * h;
        torso_y0 = y - 0.83 * h;
        torso_y1 = y - 0.46 * h;
    }
    // Turns the point into the limb's frame, where v runs along the limb from its pivot and u
    // across it. A positive angle moves the lower end to the left: an arm of 61 pixels at 0.4
    // radians ends about 24 pixels to the side.
    static bool in_limb(const Limb& l, double px, double py)
    {
        const double dx = px - l.px, dy = py - l.py;
        const double u = cos(l.angle) * dx + sin(l.angle) * dy;
        const double v = -sin(l.angle) * dx + cos(l.angle) * dy;
        return fabs(u) <= l.width / 2 && v >= 0 && v <= l.len;
    }
    // The first part that contains the point wins: head, torso, arms, legs, so the torso hides the
    // inner side of an arm. When the result is -1, *cb and *cr have not been written and must not
    // be read.
    double albedo(double px, double py, int* cb, int* cr) const
    {
        const double hx = (px - head_x) / head_rx, hy = (py - head_y) / head_ry;
        if (hx * hx + hy * hy <= 1) {
            *cb = 118;
            *cr = 140;
            return hy < -0.3 ? 0.10 : 0.42; // hair, face
        }
        if (px >= torso_x0 && px <= torso_x1 && py >= torso_y0 && py <= torso_y1) {
            *cb = 142;
            *cr = 120;
            return 0.13 + 0.03 * sin(py * 0.35 + px * 0.1);
        }
        for (int k = 0; k < 2; k++)
            if (in_limb(limbs[k], px, py)) {
                *cb = 142;
                *cr = 120;
                return 0.12;
            }
        for (int k = 2; k < 4; k++)
            if (in_limb(limbs[k], px, py)) {
                *cb = 150;
                *cr = 118;
                return 0.20 + 0.02 * sin(py * 0.5);
            }
        return -1;
    }
    // The box the person takes.
    void box(double* x0, double* y0, double* x1, double* y1) const
    {
        *x0 = x - 0.25 * h;
        *x1 = x + 0.25 * h;
        *y0 = y - 0.985 * h;
        *y1 = y;
    }
};

// The share of the person's box that lies inside the picture; things standing in front are not
// considered. For h = 170 and x = 0 the box spans -42.5 to 42.5, so with its full height in view
// the result is 0.5. The outer max turns a box wholly outside into 0.
double visible_fraction(const SceneState& s)
{
    if (!s.person)
        return 0;
    PersonShape p(s);
    double x0, y0, x1, y1;
    p.box(&x0, &y0, &x1, &y1);
    const double ix = std::max(0.0, std::min<double>(x1, W) - std::max(0.0, x0));
    const double iy = std::max(0.0, std::min<double>(y1, H) - std::max(0.0, y0));
    return ix * iy / ((x1 - x0) * (y1 - y0));
}

// ---- rendering ----

void render_luma_chroma(const Clip& clip, int frame, std::vector<unsigned char>& ycc)
{
    const World& w = world();
    // Before the clip (negative frames) the scene goes on as the clip begins: the clips'
    // events start later, the weather and the wind are already there.
    const SceneState s = clip.state(frame);
    ycc.resize((size_t)N * 3);
    // Brightness stays in floats until the last loop, so noise, rain and snow add up without
    // rounding and may pass 0 or 255 on the way.
    std::vector<float> Y(N);

    // the exposure and the encoding exponent as a table over the light reaching the sensor
    constexpr int LUT = 4096;
    constexpr double LUT_MAX = 1.5;
    float lut[LUT + 1];
    for (int k = 0; k <= LUT; k++) {
        // Light of 1.0 and above saturates at 255. A value of 0.75 uses entry 0.75 * 4096 / 1.5 =
        // 2048, which holds 255 * 0.75^gamma, about 221 at a gamma of 0.5.
        const double v = std::min(1.0, k * (LUT_MAX / LUT));
        lut[k] = (float)(255.0 * pow(v, s.gamma));
    }

    PersonShape person(s);
    double bx0 = 0, by0 = 0, bx1 = -1, by1 = -1;
    if (s.person)
        person.box(&bx0, &by0, &bx1, &by1);
    const double ca = cos(s.branch_angle), sa = sin(s.branch_angle);
    const double inv2sx = 1.0 / (2 * 125.0 * 125.0), inv2sy = 1.0 / (2 * 75.0 * 75.0);

    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const int i = y * W + x;
            double a = w.albedo[i];
            int cb = w.cb[i], cr = w.cr[i];
            double irf = w.ir_factor[i];
            // The box test spares most pixels the costlier shape test.
            if (s.person && x >= bx0 && x <= bx1 && y >= by0 && y <= by1) {
                int pcb, pcr;
                const double pa = person.albedo(x + 0.5, y + 0.5, &pcb, &pcr);
                if (pa >= 0) {
                    a = pa;
                    cb = pcb;
                    cr = pcr;
                    // Replaces the factor of the wall or grass behind, which has no bearing on the
                    // person's clothes.
                    irf = 1.1;
                }
            }
            if (s.branch && x >= 300 && y < 300) {
                const double dx = x - World::PIVOT_X, dy = y - World::PIVOT_Y;
                // Runs the rotation backwards, from picture to canvas, so each pixel gets a value
                // and no holes appear. At angle 0 the pixel (595, 36) gives u = -60 + 360 = 300
                // and v = 48 + 14 = 62, the limb's second point.
                const double u = ca * dx + sa * dy + World::BX, v = -sa * dx + ca * dy + World::BY;
                const int u0 = (int)floor(u), v0 = (int)floor(v);
                // Four neighbouring canvas points are read below, so u0 + 1 and v0 + 1 must be
                // inside as well.
                if (u0 >= 0 && v0 >= 0 && u0 + 1 < World::BW && v0 + 1 < World::BH) {
                    const double fu = u - u0, fv = v - v0;
                    auto at = [&](const std::vector<float>& m, int uu, int vv) {
                        return (double)m[vv * World::BW + uu];
                    };
                    // Coverage is interpolated between the four points, which lets a sway of less
                    // than a pixel shift the edges smoothly instead of in jumps.
                    const double c = (1 - fv) * ((1 - fu) * at(w.branch_cover, u0, v0) + fu * at(w.branch_cover, u0 + 1, v0)) +
                                     fv * ((1 - fu) * at(w.branch_cover, u0, v0 + 1) + fu * at(w.branch_cover, u0 + 1, v0 + 1));
                    if (c > 0) {
                        a = (1 - c) * a + c * at(w.branch_albedo, u0, v0);
                        cb = (int)((1 - c) * cb + c * 124);
                        cr = (int)((1 - c) * cr + c * 122);
                        irf = (1 - c) * irf + c * 2.0; // leaves shine in infrared
                    }
                }
            }
            double light;
            if (s.grey) {
                // In infrared the camera's light replaces daylight, cloud shadow and lamp;
                // s.ambient and s.lamp have no effect then. A headlight beam is still added
                // further down.
                light = 0.9 * w.ir_field[i];
                a *= irf;
            } else {
                double day = s.ambient;
                if (s.shadow > 0) {
                    const double ex = (x - s.shadow_x) / 330.0, ey = (y - s.shadow_y) / 260.0;
                    const double d = sqrt(ex * ex + ey * ey);
                    // Full shadow inside a distance of 0.55, none beyond 1.45. With a shadow of
                    // 0.5 and d = 1 the daylight is multiplied by 1 - 0.5 * 0.5 = 0.75. The lamp's
                    // light is added afterwards and is not dimmed.
                    day *= 1 - s.shadow * (1 - smoothstep(0.55, 1.45, d));
                }
                light = day + s.lamp * w.lamp_field[i];
            }
            if (s.beam > 0) {
                const double dx = x - s.beam_x, dy = y - s.beam_y;
                const double q = dx * dx * inv2sx + dy * dy * inv2sy;
                // Beyond this the beam adds less than a hundred-thousandth of its strength, so the
                // exponential is skipped.
                if (q < 12)
                    light += s.beam * exp(-q);
            }
            const double v = s.exposure * a * light;
            // Light above the table's range uses the last entry, which is saturated anyway;
            // without the cap the index would run past the array.
            const int k = (int)std::min<double>(LUT, v * (LUT / LUT_MAX));
            Y[i] = lut[k];
            ycc[(size_t)i * 3 + 1] = (unsigned char)(s.grey ? 128 : cb);
            ycc[(size_t)i * 3 + 2] = (unsigned char)(s.grey ? 128 : cr);
        }
    }

    // sensor noise
    Rng rng(seed_of(clip, frame, 1));
    // Noise is added after the encoding, so its strength is in brightness levels and does not grow
    // with the exposure. The parts below draw from the same generator in turn, so switching one on
    // changes the random values of those after it.
    if (s.noise > 0) {
        const float sigma = (float)s.noise;
        for (int i = 0; i < N; i++)
            Y[i] += sigma * w.gauss[rng.next() & 0xffff];
    }
    if (s.blotch > 0) {
        // noise of an eighth of the resolution, spread smoothly
        constexpr int GW = W / 8 + 2, GH = H / 8 + 2;
        // A coarse grid with one point per eight pixels. Its extra column and row are there
        // because the interpolation reads the point after the current one, also at the right and
        // bottom edges.
        std::vector<float> g(GW * GH);
        for (float& v : g)
            v = (float)s.blotch * w.gauss[rng.next() & 0xffff];
        for (int y = 0; y < H; y++) {
            const double gy = y / 8.0;
            const int y0 = (int)gy;
            const float fy = (float)(gy - y0);
            for (int x = 0; x < W; x++) {
                const double gx = x / 8.0;
                const int x0 = (int)gx;
                const float fx = (float)(gx - x0);
                Y[y * W + x] += (1 - fy) * ((1 - fx) * g[y0 * GW + x0] + fx * g[y0 * GW + x0 + 1]) +
                                fy * ((1 - fx) * g[(y0 + 1) * GW + x0] + fx * g[(y0 + 1) * GW + x0 + 1]);
            }
        }
        // colour noise of a dark picture
        for (int i = 0; i < N; i++) {
            ycc[(size_t)i * 3 + 1] = (unsigned char)std::clamp(ycc[(size_t)i * 3 + 1] + (int)(4 * w.gauss[rng.next() & 0xffff]), 0, 255);
            ycc[(size_t)i * 3 + 2] = (unsigned char)std::clamp(ycc[(size_t)i * 3 + 2] + (int)(4 * w.gauss[rng.next() & 0xffff]), 0, 255);
        }
    }
    for (int k = 0; k < s.hot_pixels; k++)
        Y[rng.next() % N] += 90;

    // rain: thin bright streaks, a new set every frame
    Rng weather(seed_of(clip, frame, 2));
    for (int k = 0; k < s.rain; k++) {
        // Starting points reach beyond the left and top edges, so streaks also enter from there;
        // pixels outside the picture are skipped one by one.
        const double x0 = weather.range(-40, W), y0 = weather.range(-30, H);
        const double len = weather.range(10, 28), slant = 0.22;
        const float gain = (float)weather.range(22, 55);
        const bool wide = weather.uniform() < 0.25;
        for (int t = 0; t < (int)len; t++) {
            const int yy = (int)(y0 + t), xx = (int)(x0 + t * slant);
            if (yy < 0 || yy >= H)
                continue;
            // A streak has 0.4 of its gain at the ends and all of it in the middle, which fades it
            // in and out along its length.
            const float fall = (float)(0.4 + 0.6 * sin(PI * t / len));
            for (int dx = 0; dx < (wide ? 2 : 1); dx++)
                if (xx + dx >= 0 && xx + dx < W)
                    Y[yy * W + xx + dx] += gain * fall * (dx ? 0.5f : 1.0f);
        }
    }
    // snow: flakes that fall on their own paths, a few of them close to the lens
    for (int k = 0; k < s.snow; k++) {
        Rng f(seed_of(clip, 0, 1000 + k)); // the flake's own path, the same in every frame
        // Each thirtieth flake is a large, fast, blurred one: 14 out of 420.
        const bool near = k % 30 == 0;
        const double speed = near ? f.range(16, 26) : f.range(2.5, 7);
        const double r = near ? f.range(4, 7) : f.range(0.8, 2.2);
        const double x0 = f.range(0, W), y0 = f.range(0, H + 40);
        const double drift = f.range(-0.8, 0.8), wobble = f.range(0, 2 * PI);
        const double at = frame + 10000.0; // positive also before the clip
        // The path runs from 20 rows above the picture to 20 below it, so a flake jumps back to
        // the top while it is out of sight; the largest is drawn within 8 rows of its centre.
        const double fy = fmod(y0 + speed * at, H + 40.0) - 20;
        const double fx = fmod(x0 + drift * at + 6 * sin(at * 0.15 + wobble) + 2.0 * W, (double)W);
        const double opacity = near ? 0.45 : 0.9;
        const int rr = (int)ceil(r + 1);
        for (int yy = std::max(0, (int)fy - rr); yy <= std::min(H - 1, (int)fy + rr); yy++)
            for (int xx = std::max(0, (int)fx - rr); xx <= std::min(W - 1, (int)fx + rr); xx++) {
                const double d = hypot(xx + 0.5 - fx, yy + 0.5 - fy);
                // Near flakes fade out gradually. The others are discs with an edge one pixel
                // wide: with r = 2, a pixel at distance 2 is half covered.
                const double c = near ? exp(-d * d / (r * r)) : std::clamp(r + 0.5 - d, 0.0, 1.0);
                // Flakes are mixed towards 235 and not added, so overlapping ones approach that
                // level without passing it.
                if (c > 0)
                    Y[yy * W + xx] += (float)(c * opacity * (235 - Y[yy * W + xx]));
            }
    }

    // a low-rate stream: detail and brightness sink between key frames
    if (s.gop >= 0) {
        // s.gop counts the pictures since the key frame. At 0 nothing changes; at 10 detail loses
        // 30 percent and brightness 4.5 levels; from 17 on the blur stays at its limit of 0.5
        // while the brightness goes on sinking.
        const float blur = (float)std::min(0.5, 0.03 * s.gop), drift = (float)(0.45 * s.gop);
        for (int by = 0; by < H; by += 8)
            for (int bx = 0; bx < W; bx += 8) {
                float m = 0;
                for (int y = by; y < by + 8; y++)
                    for (int x = bx; x < bx + 8; x++)
                        m += Y[y * W + x];
                m /= 64;
                for (int y = by; y < by + 8; y++)
                    for (int x = bx; x < bx + 8; x++) {
                        float& v = Y[y * W + x];
                        // Pulling each pixel towards the mean of its block flattens detail inside
                        // the block but leaves the block's mean alone, so the darkening comes from
                        // drift by itself.
                        v = v + blur * (m - v) - drift;
                    }
            }
    }

    // The one place where brightness is rounded and limited; the cast to a byte would wrap values
    // outside 0 to 255.
    for (int i = 0; i < N; i++)
        ycc[(size_t)i * 3] = (unsigned char)std::clamp((int)lrintf(Y[i]), 0, 255);
}

// ---- the clips ----

double t_of(int frame) { return frame / (double)FPS; }

// A value that eases from a to b between t0 and t1.
double ease(double t, double t0, double t1, double a, double b)
{
    // The two early returns hold the end values outside the interval and also keep t0 == t1 from
    // reaching the division.
    if (t <= t0)
        return a;
    if (t >= t1)
        return b;
    const double u = (t - t0) / (t1 - t0);
    return a + (b - a) * (0.5 - 0.5 * cos(PI * u));
}

// An evening yard: dim daylight, the camera's exposure opened up.
SceneState evening()
{
    SceneState s;
    s.ambient = 0.35;
    s.exposure = 1.7;
    s.noise = 3;
    return s;
}

// The wall lamp switched on at `on` (and off at `off`); the camera's exposure follows a
// second later, taking back part of the change over two seconds.
void lamp_switch(SceneState& s, double t, double on, double off)
{
    // An evening exposure of 1.7 goes down to about 1.26. The ramp down ends at on + 3 and the
    // ramp up starts from `lower`, so `off` should not come before on + 3, or the exposure would
    // jump.
    const double full = s.exposure, lower = s.exposure / 1.35;
    if (t >= on && t < off) {
        s.lamp = 0.35;
        s.exposure = ease(t, on + 1, on + 3, full, lower);
    } else if (t >= off) {
        // the lamp is out; the camera opens up again a second later
        s.exposure = ease(t, off + 1, off + 3, lower, full);
    }
}

// A person walking from x0 at `speed` pixels a second (negative: to the left) from t0,
// feet on row y.
void walk(SceneState& s, double t, double t0, double x0, double speed, double y, double height)
{
    // Before t0 the state is left as it was, without a person, so callers can call this for any t.
    if (t < t0)
        return;
    s.person = true;
    s.person_walking = true;
    s.person_x = x0 + speed * (t - t0);
    s.person_y = y;
    s.person_height = height;
    // The stride follows the distance covered and not the time, so the legs match the speed. At a
    // height of 170 a full swing cycle takes about 160 pixels.
    s.person_phase = fabs(s.person_x - x0) / (0.3 * height) * 2;
}

SceneState clip_light_switch(int f)
{
    SceneState s = evening();
    lamp_switch(s, t_of(f), 12, 26);
    return s;
}

SceneState clip_ir_switch(int f)
{
    const double t = t_of(f);
    SceneState s = evening();
    // dusk: the light fades and the camera opens up, until the infrared light takes over
    s.ambient = ease(t, 0, 16, 0.35, 0.22);
    s.exposure = ease(t, 0, 16, 1.7, 2.3);
    s.noise = ease(t, 0, 16, 3, 4.5);
    // The switch is abrupt, within one frame. It overrides the exposure, noise and grey set for
    // dusk, since the infrared light is far stronger than the 0.22 of daylight left; a gamma of
    // 0.5 lifts the dark parts.
    if (t >= 16) {
        s.grey = true;
        s.exposure = 0.75;
        s.gamma = 0.5;
        s.noise = 6;
    }
    return s;
}

SceneState clip_exposure_ramp(int f)
{
    const double t = t_of(f);
    SceneState s;
    s.exposure = 0.7;
    // Three ramps in a row, each starting at the value where the last one ended. Changing one
    // target means changing the next start too, or the picture jumps at 20 or 32 seconds.
    s.exposure = t < 20 ? ease(t, 8, 11, 0.7, 0.42) : t < 32 ? ease(t, 20, 23, 0.42, 0.85)
                                                              : ease(t, 32, 35, 0.85, 0.7);
    return s;
}

SceneState clip_cloud_shadow(int f)
{
    const double t = t_of(f);
    SceneState s;
    s.exposure = 0.7;
    s.shadow = 0.5;
    // The shadow is 1.45 * 330, about 478 pixels, wide to each side, so its soft rim already
    // touches the left of the picture at the start; the centre reaches x = 220 after 20 seconds.
    s.shadow_x = -380 + 30 * t;
    s.shadow_y = 230 + 20 * sin(t * 0.1);
    return s;
}

// The state is the same for each frame; the movement comes from the renderer, which seeds the
// streaks with the frame number.
SceneState clip_rain(int f)
{
    SceneState s;
    s.ambient = 0.75;
    s.exposure = 0.8;
    s.noise = 3;
    s.rain = 220;
    (void)f;
    return s;
}

SceneState clip_snow(int f)
{
    SceneState s;
    s.ambient = 0.9;
    s.exposure = 0.75;
    s.snow = 420;
    (void)f;
    return s;
}

SceneState clip_branch(int f)
{
    const double t = t_of(f);
    SceneState s;
    s.exposure = 0.7;
    s.branch = true;
    // A half sine as envelope: the gust is 0 at 20 and 28 seconds and strongest at 24, so it joins
    // the steady sway without a jump. All terms together stay within 0.155 radians.
    const double gust = t >= 20 && t < 28 ? 0.05 * sin(PI * (t - 20) / 8) : 0;
    s.branch_angle = 0.07 * sin(2 * PI * 0.45 * t) + 0.035 * sin(2 * PI * 1.1 * t + 1.3) +
                     gust * sin(2 * PI * 0.8 * t);
    return s;
}

// A night yard: little light, the camera's gain and its noise up.
SceneState night()
{
    SceneState s;
    s.ambient = 0.12;
    s.exposure = 2.6;
    s.noise = 5;
    s.blotch = 2;
    return s;
}

SceneState clip_headlights(int f)
{
    const double t = t_of(f);
    SceneState s = night();
    // a car turning in the street: its beam sweeps over the yard from right to left
    for (double start : {10.0, 26.0}) {
        if (t >= start && t < start + 3) {
            // u runs from 0 to 1 during a sweep. Halfway the beam has its full strength of 1.3 at
            // (320, 215); it begins and ends at 0.2, with its centre at x = 780 and near x = -140.
            const double u = (t - start) / 3;
            s.beam = 1.1 * sin(PI * u) + 0.2;
            s.beam_x = 780 - 920 * u;
            s.beam_y = 170 + 90 * u;
        }
    }
    return s;
}

SceneState clip_night_noise(int f)
{
    SceneState s = night();
    // Less exposure than night() sets, and about twice its noise, so the noise outweighs what can
    // be seen of the yard.
    s.exposure = 1.6;
    s.noise = 9;
    s.blotch = 5;
    s.hot_pixels = 40;
    (void)f;
    return s;
}

SceneState clip_keyframe_pulse(int f)
{
    SceneState s;
    s.exposure = 0.7;
    s.noise = 2.5;
    // The remainder of a negative number is negative in C++, and a negative gop would turn the
    // effect off before the clip. Adding 20 prevents that: frame -1 gives 19, the picture just
    // before a key frame.
    s.gop = (f % 20 + 20) % 20;
    return s;
}

// The walker is 85 pixels wide as box() measures it, so starting at -45 puts the right side at
// -2.5, just out of view.
SceneState clip_person_slow(int f)
{
    SceneState s;
    s.exposure = 0.7;
    walk(s, t_of(f), 3, -45, 25, 452, 170);
    return s;
}

SceneState clip_person_far(int f)
{
    SceneState s;
    s.exposure = 0.7;
    walk(s, t_of(f), 3, 650, -15, 208, 34);
    return s;
}

SceneState clip_person_rain(int f)
{
    // Starts from the plain rain clip, so the two differ in the person and in the seeds that come
    // from the name.
    SceneState s = clip_rain(f);
    walk(s, t_of(f), 4, 685, -40, 452, 170);
    return s;
}

// The exposure is still falling, from 5 to 7 seconds, while the person walks in. evening() has to
// come before lamp_switch, which takes the exposure it finds as its starting point.
SceneState clip_person_light(int f)
{
    const double t = t_of(f);
    SceneState s = evening();
    // the lamp's own motion sensor sees the person a moment before the camera does
    lamp_switch(s, t, 4.0, 1e9);
    walk(s, t, 3, 685, -35, 452, 170);
    return s;
}

SceneState clip_person_stand(int f)
{
    const double t = t_of(f);
    SceneState s;
    s.exposure = 0.7;
    // The walk in covers 345 pixels at 40 a second, so the person stops at 3 + 8.625 = 11.625
    // seconds and goes on at 41.625.
    const double x_stop = 300, t_stop = 3 + (x_stop + 45) / 40.0, t_go = t_stop + 30;
    if (t < t_stop) {
        walk(s, t, 3, -45, 40, 452, 170);
    } else if (t < t_go) {
        // standing: a slight sway, the arms still
        s.person = true;
        // The sway is 0 at t_stop, so the position carries on from the walk without a step.
        s.person_x = x_stop + 0.8 * sin(2 * PI * 0.3 * (t - t_stop));
        s.person_y = 452;
        s.person_height = 170;
        s.person_phase = 2 * PI * 0.2 * (t - t_stop);
    } else {
        walk(s, t, t_go, x_stop, 40, 452, 170);
    }
    return s;
}

// The person's first visible frame, entry and exit of an event clip.
void measure(Clip& c)
{
    // -1 means "did not happen" and is what clips without an event keep.
    c.first_visible = c.entry = c.gone = -1;
    if (!c.event)
        return;
    // Works from the scene states alone and draws nothing, so measuring a whole clip is cheap.
    for (int k = 0; k < c.frames; k++) {
        const double vis = visible_fraction(c.state(k));
        if (vis > 0 && c.first_visible < 0)
            c.first_visible = k;
        // Entry is the first frame with at least half of the box in view. In person_slow that is x
        // = 0, reached at 3 + 45 / 25 = 4.8 seconds.
        if (vis >= 0.5 && c.entry < 0)
            c.entry = k;
        if (vis > 0)
            c.gone = k + 1;
    }
}

std::vector<Clip> make_clips()
{
    std::vector<Clip> v = {
        {"light_switch", "a lamp switched on and off", 400, false, clip_light_switch},
        {"ir_switch", "dusk, then the switch to infrared", 400, false, clip_ir_switch},
        {"exposure_ramp", "the camera re-exposing", 450, false, clip_exposure_ramp},
        {"cloud_shadow", "a soft shadow drifting across", 450, false, clip_cloud_shadow},
        {"rain", "rain streaks", 400, false, clip_rain},
        {"snow", "falling snow", 400, false, clip_snow},
        {"branch", "a branch swaying in a corner", 450, false, clip_branch},
        {"headlights", "a headlight beam sweeping at night", 400, false, clip_headlights},
        {"night_noise", "night-time sensor noise", 400, false, clip_night_noise},
        {"keyframe_pulse", "key-frame pulse of a low-rate stream", 400, false, clip_keyframe_pulse},
        {"person_slow", "a person walking slowly across", 380, true, clip_person_slow},
        {"person_far", "a small far person", 520, true, clip_person_far},
        {"person_rain", "a person walking in the rain", 300, true, clip_person_rain},
        {"person_light", "a person walking in as the lamp goes on", 300, true, clip_person_light},
        {"person_stand", "a person standing still for 30 s", 580, true, clip_person_stand},
    };
    // The table gives the fixed fields; the measured ones are filled in here, before the list is
    // handed out as const.
    for (Clip& c : v)
        measure(c);
    return v;
}

} // namespace

// The list is built on the first call and not changed afterwards, so references and pointers into
// it, such as those find_clip returns, stay valid while the program runs.
const std::vector<Clip>& clips()
{
    static const std::vector<Clip> v = make_clips();
    return v;
}

// Needs the exact name and returns null when there is no such clip, so the result has to be
// checked. The caller does not own it.
const Clip* find_clip(const std::string& name)
{
    for (const Clip& c : clips())
        if (name == c.name)
            return &c;
    return nullptr;
}

// A copy that can be shorter but not longer than the original. It is measured again because the
// cut may fall before the person enters or leaves. The name stays, so its pictures equal those of
// the full clip.
Clip trimmed(const Clip& clip, int frames)
{
    Clip c = clip;
    c.frames = std::min(clip.frames, frames);
    measure(c);
    return c;
}

// Gives three bytes per pixel, Y, Cb and Cr, interleaved row by row.
void render_ycc(const Clip& clip, int frame, std::vector<unsigned char>& ycc)
{
    render_luma_chroma(clip, frame, ycc);
}

// Gives separate planes: N bytes of luma, then N / 4 of Cb and N / 4 of Cr, each chroma value
// standing for a square of 2 by 2 pixels.
void render_yuv420(const Clip& clip, int frame, std::vector<unsigned char>& yuv)
{
    std::vector<unsigned char> ycc;
    render_luma_chroma(clip, frame, ycc);
    yuv.resize((size_t)N * 3 / 2);
    for (int i = 0; i < N; i++)
        yuv[i] = ycc[(size_t)i * 3];
    unsigned char* u = yuv.data() + N;
    unsigned char* v = u + N / 4;
    for (int y = 0; y < H / 2; y++)
        for (int x = 0; x < W / 2; x++) {
            int su = 0, sv = 0;
            for (int dy = 0; dy < 2; dy++)
                for (int dx = 0; dx < 2; dx++) {
                    const size_t i = (size_t)((2 * y + dy) * W + 2 * x + dx) * 3;
                    su += ycc[i + 1];
                    sv += ycc[i + 2];
                }
            // Adding 2 rounds the mean to the nearest value: 128, 128, 129, 129 sum to 514, and
            // 516 / 4 = 129.
            u[y * (W / 2) + x] = (unsigned char)((su + 2) / 4);
            v[y * (W / 2) + x] = (unsigned char)((sv + 2) / 4);
        }
}

// Expects the interleaved layout of render_ycc at the full picture size; the size of the vector is
// not checked. The returned string holds binary data that may contain zero bytes, so use its size
// and not a terminator.
std::string encode_jpeg(const std::vector<unsigned char>& ycc, int quality)
{
    std::vector<uint8_t> j =
        kt::jpeg_encode_packed(ycc.data(), W, H, 3, JCS_YCbCr, quality, 2, 2);
    return std::string(j.begin(), j.end());
}

} // namespace scenes
