// The overlay font and its renderer. Each small glyph is drawn from a 5x6 body
// bitmap placed one cell in from the left and top of its 7x8 cell; every cell next to
// the body (also diagonally) becomes outline, so the outline is one cell wide all
// round and neighbouring glyphs, 6 cells apart, share their outline column.
#include "alg/draw.h"

#include <pthread.h>

namespace {

// The rows are text only as source: make_glyph turns them into cells at compile time, and drawing
// reads just the finished pix arrays.
struct glyph_src {
    char ascii;
    const char* rows[6]; // 5 columns each, '#' body
};

// The 80 characters in table order: blank, digits, signs, a-z, A-Z.
constexpr glyph_src glyph_srcs[DRAW_GLYPHS] = {
    {' ', {".....", ".....", ".....", ".....", ".....", "....."}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"####.", "....#", ".###.", "....#", "....#", "####."}},
    {'4', {"...#.", "..##.", ".#.#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "#...#", ".###."}},
    {'6', {".###.", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#..."}},
    {'8', {".###.", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", ".###."}},
    {'"', {".#.#.", ".#.#.", ".....", ".....", ".....", "....."}},
    {'/', {"....#", "...#.", "..#..", "..#..", ".#...", "#...."}},
    {'(', {"...#.", "..#..", "..#..", "..#..", "..#..", "...#."}},
    {')', {".#...", "..#..", "..#..", "..#..", "..#..", ".#..."}},
    {'@', {".###.", "#...#", "#.###", "#.##.", "#....", ".###."}},
    {'~', {".....", ".#...", "#.#.#", "...#.", ".....", "....."}},
    {'#', {".#.#.", "#####", ".#.#.", ".#.#.", "#####", ".#.#."}},
    {'<', {"...#.", "..#..", ".#...", ".#...", "..#..", "...#."}},
    {'>', {".#...", "..#..", "...#.", "...#.", "..#..", ".#..."}},
    {'|', {"..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {',', {".....", ".....", ".....", ".....", "..#..", ".#..."}},
    {'.', {".....", ".....", ".....", ".....", ".....", "..#.."}},
    {':', {".....", "..#..", ".....", ".....", "..#..", "....."}},
    {'-', {".....", ".....", ".###.", ".....", ".....", "....."}},
    {'+', {".....", "..#..", ".###.", "..#..", ".....", "....."}},
    {'_', {".....", ".....", ".....", ".....", ".....", "#####"}},
    {'\'', {"..#..", "..#..", ".....", ".....", ".....", "....."}},
    {'a', {".....", ".###.", "....#", ".####", "#...#", ".####"}},
    {'b', {"#....", "#....", "####.", "#...#", "#...#", "####."}},
    {'c', {".....", ".....", ".###.", "#....", "#....", ".###."}},
    {'d', {"....#", "....#", ".####", "#...#", "#...#", ".####"}},
    {'e', {".....", ".###.", "#...#", "#####", "#....", ".###."}},
    {'f', {"..##.", ".#...", "###..", ".#...", ".#...", ".#..."}},
    {'g', {".....", ".####", "#...#", ".####", "....#", ".###."}},
    {'h', {"#....", "#....", "####.", "#...#", "#...#", "#...#"}},
    {'i', {"..#..", ".....", ".##..", "..#..", "..#..", ".###."}},
    {'j', {"...#.", ".....", "...#.", "...#.", "#..#.", ".##.."}},
    {'k', {"#....", "#..#.", "#.#..", "##...", "#.#..", "#..#."}},
    {'l', {".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'m', {".....", ".....", "##.#.", "#.#.#", "#.#.#", "#.#.#"}},
    {'n', {".....", ".....", "####.", "#...#", "#...#", "#...#"}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", ".###."}},
    {'p', {".....", "####.", "#...#", "####.", "#....", "#...."}},
    {'q', {".....", ".####", "#...#", ".####", "....#", "....#"}},
    {'r', {".....", ".....", "#.##.", "##...", "#....", "#...."}},
    {'s', {".....", ".####", "#....", ".###.", "....#", "####."}},
    {'t', {".#...", ".#...", "###..", ".#...", ".#...", "..##."}},
    {'u', {".....", ".....", "#...#", "#...#", "#...#", ".####"}},
    {'v', {".....", ".....", "#...#", "#...#", ".#.#.", "..#.."}},
    {'w', {".....", ".....", "#...#", "#.#.#", "#.#.#", ".#.#."}},
    {'x', {".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#"}},
    {'y', {".....", "#...#", "#...#", ".####", "....#", ".###."}},
    {'z', {".....", ".....", "#####", "...#.", ".#...", "#####"}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#....", "#.###", "#...#", "#...#", ".###."}},
    {'H', {"#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "###..", "#..#.", "#...#", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "##.##", "#...#"}},
    {'X', {"#...#", ".#.#.", "..#..", "..#..", ".#.#.", "#...#"}},
    {'Y', {"#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "...#.", "..#..", ".#...", "#....", "#####"}},
};

// Takes cell coordinates of the 7x8 glyph, not bitmap ones; the body fills rows 1 to 6 and columns
// 1 to 5. Everything outside counts as empty, so make_glyph can ask about neighbours at -1 or 8
// without reading past the bitmap.
constexpr bool src_body(const glyph_src& g, int row, int col)
{
    if (row < 1 || row > 6 || col < 1 || col > 5)
        return false;
    return g.rows[row - 1][col - 1] == '#';
}

constexpr draw_char make_glyph(const glyph_src& g)
{
    draw_char c{};
    c.ascii = (unsigned char)g.ascii;
    for (int r = 0; r < 8; r++)
        for (int col = 0; col < 7; col++) {
            if (src_body(g, r, col)) {
                c.pix[r][col] = DRAW_BODY;
                continue;
            }
            // This cell is not body itself, so one body cell among the eight around it makes it
            // outline. For '.', the single dot at bitmap row 5, column 2 lands in cell row 6,
            // column 3, and rows 5 to 7 of columns 2 to 4 become its ring.
            bool near = false;
            for (int dr = -1; dr <= 1; dr++)
                for (int dc = -1; dc <= 1; dc++)
                    near = near || src_body(g, r + dr, col + dc);
            c.pix[r][col] = near ? DRAW_OUTLINE : DRAW_CLEAR;
        }
    return c;
}

// A function cannot return a bare array; the struct lets make_font hand back the whole table by
// value.
struct small_font {
    draw_char g[DRAW_GLYPHS];
};

constexpr small_font make_font()
{
    small_font f{};
    for (int i = 0; i < DRAW_GLYPHS; i++)
        f.g[i] = make_glyph(glyph_srcs[i]);
    return f;
}

// Being constexpr, the font is worked out by the compiler, so draw_table, which copies it, needs
// no start-up code.
constexpr small_font font = make_font();

// The large font and the lookups, built once by initialize_chars.
big_char big_table[DRAW_GLYPHS];
// Both lookups are indexed by character code, 0 to 126. Once build_chars has run no entry is null,
// so textn uses them without a check.
const draw_char* small_char_arr_ptr[127];
const big_char* big_char_arr_ptr[127];
pthread_once_t chars_once = PTHREAD_ONCE_INIT;

// Runs through chars_once only, because it writes shared tables without a lock of its own.
void build_chars()
{
    for (int i = 0; i < DRAW_GLYPHS; i++) {
        big_table[i].ascii = draw_table[i].ascii;
        // Halving both indices turns each small cell into a 2x2 block: large row 5, column 9 comes
        // from small row 2, column 4. The outline therefore becomes two pixels wide.
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 14; c++)
                big_table[i].pix[r][c] = draw_table[i].pix[r / 2][c / 2];
    }
    // Every code first points at entry 0, the blank, and the next loop then overrides those that
    // have a glyph. A character without one, such as '%' or '=', thus leaves a gap instead of a
    // null pointer. The two loops must stay in this order.
    for (int i = 0; i < 127; i++) {
        small_char_arr_ptr[i] = &draw_table[0];
        big_char_arr_ptr[i] = &big_table[0];
    }
    for (int i = 0; i < DRAW_GLYPHS; i++) {
        small_char_arr_ptr[draw_table[i].ascii] = &draw_table[i];
        big_char_arr_ptr[big_table[i].ascii] = &big_table[i];
    }
}

// The array size is deduced from the glyph, so one body serves both fonts. Clear cells leave the
// picture as it is, which lets the scene show around the letters. Coordinates are signed because
// right alignment and upward-growing lines can put a glyph partly or wholly outside the picture.
template <int R, int C>
void put_cells(unsigned char* image, long x, long y, long width, long height,
               const unsigned char (&pix)[R][C])
{
    for (int r = 0; r < R; r++) {
        long py = y + r;
        // Tested before the row pointer is formed, so a row outside the picture is never
        // addressed.
        if (py < 0 || py >= height)
            continue;
        unsigned char* row = image + py * width;
        for (int c = 0; c < C; c++) {
            long px = x + c;
            if (px < 0 || px >= width)
                continue;
            if (pix[r][c] == DRAW_OUTLINE)
                row[px] = 0;
            else if (pix[r][c] == DRAW_BODY)
                row[px] = 255;
        }
    }
}

int textn(unsigned char* image, long startx, long starty, long width, long height,
          const char* text, int len, unsigned int factor)
{
    // Drawing does not depend on an earlier call of initialize_chars; once the tables exist this
    // costs next to nothing.
    initialize_chars();
    if (!image || !text || len <= 0 || width <= 0)
        return 0;
    int scale = factor ? 2 : 1;
    // One less than the glyph width, so the last column of a glyph falls on the first column of
    // the next. Neither column ever holds body cells, so no letter is overwritten. The large font
    // steps by 12 with glyphs 14 wide.
    long advance = 6L * scale;
    long x = startx;
    // Right of the middle, startx is the right end. With width 640, startx 630 and ten small
    // characters, x becomes 570; the last glyph starts at 624 and its seventh column is 630. A
    // long text can make x negative, and put_cells then drops what lies left of the picture.
    if (width / 2 < x)
        x -= len * advance;
    // The text is cut to whole characters rather than run past the right edge. With width 100, x
    // 40 and twelve small characters, 40 + 72 reaches past 99, so fit is 59 / 6 = 9 and the last
    // column used is 94. A start beyond the edge leaves nothing to draw.
    if (x + len * advance >= width) {
        long fit = (width - 1 - x) / advance;
        len = fit < 0 ? 0 : (int)fit;
    }
    for (int i = 0; i < len; i++, x += advance) {
        unsigned char ch = (unsigned char)text[i];
        // The lookups end at 126. The loop still advances x, so a two-byte UTF-8 character leaves
        // a gap two characters wide.
        if (ch > 126)
            continue;
        if (scale == 1)
            put_cells(image, x, starty, width, height, small_char_arr_ptr[ch]->pix);
        else
            put_cells(image, x, starty, width, height, big_char_arr_ptr[ch]->pix);
    }
    return 0;
}

// Goes through the text twice: the first pass counts the breaks to find the top line, the second
// draws line by line. A small-font text with one break and starty 100 has its lines at 91 and 100.
// The step of 9 leaves one free row between glyphs 8 rows high.
int text_lines(unsigned char* image, long startx, long starty, long width, long height,
               const char* text, unsigned int factor)
{
    if (!image || !text)
        return 0;
    long line_height = 9L * (factor ? 2 : 1);
    int lines = 0;
    // Looking at p[1] stays inside the string, since *p is not the terminator here. The extra step
    // keeps the 'n' from being looked at again.
    for (const char* p = text; *p; p++)
        if (p[0] == '\\' && p[1] == 'n') {
            lines++;
            p++;
        }
    long y = starty - lines * line_height;
    const char* begin = text;
    for (;;) {
        const char* end = begin;
        while (*end && !(end[0] == '\\' && end[1] == 'n'))
            end++;
        // textn places each line by its own length, so right-aligned lines of different lengths
        // all end at startx. An empty line draws nothing but still takes up its height.
        textn(image, startx, y, width, height, begin, (int)(end - begin), factor);
        // Must come before the step over the two break characters, which would otherwise go past
        // the terminator.
        if (!*end)
            break;
        begin = end + 2;
        y += line_height;
    }
    return 0;
}

} // namespace

const draw_char draw_table[DRAW_GLYPHS] = {
#define G(i) font.g[i]
    G(0),  G(1),  G(2),  G(3),  G(4),  G(5),  G(6),  G(7),  G(8),  G(9),  G(10), G(11),
    G(12), G(13), G(14), G(15), G(16), G(17), G(18), G(19), G(20), G(21), G(22), G(23),
    G(24), G(25), G(26), G(27), G(28), G(29), G(30), G(31), G(32), G(33), G(34), G(35),
    G(36), G(37), G(38), G(39), G(40), G(41), G(42), G(43), G(44), G(45), G(46), G(47),
    G(48), G(49), G(50), G(51), G(52), G(53), G(54), G(55), G(56), G(57), G(58), G(59),
    G(60), G(61), G(62), G(63), G(64), G(65), G(66), G(67), G(68), G(69), G(70), G(71),
    G(72), G(73), G(74), G(75), G(76), G(77), G(78), G(79),
#undef G
};

int initialize_chars()
{
    // A thread that arrives while another is building waits here until the tables are complete.
    pthread_once(&chars_once, build_chars);
    return 0;
}

// The height passed on is only a huge number, so nothing is clipped at the bottom: the picture
// must have 8 rows from starty on, or 16 in the large font. Breaks are not interpreted here; a
// backslash has no glyph and comes out as a blank.
int draw_textn(unsigned char* image, unsigned int startx, unsigned int starty, unsigned int width,
               const char* text, int len, unsigned int factor)
{
    return textn(image, startx, starty, width, 1L << 40, text, len, factor);
}

int draw_text(unsigned char* image, unsigned int startx, unsigned int starty, unsigned int width,
              const char* text, unsigned int factor)
{
    return text_lines(image, startx, starty, width, 1L << 40, text, factor);
}

int draw_text_clip(unsigned char* image, unsigned int startx, unsigned int starty,
                   unsigned int width, unsigned int height, const char* text, unsigned int factor)
{
    return text_lines(image, startx, starty, width, height, text, factor);
}
