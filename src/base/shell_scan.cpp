#include "base/shell_scan.h"

#include <string.h>

namespace {

// The constructs that change how the shell reads what follows. The outermost command,
// below every frame, reads like a command substitution.
enum frame_kind : unsigned char {
    COMMAND_SUBST, // $( ... )
    BACKTICKS,     // ` ... `
    DOUBLE_QUOTES, // " ... "
    SINGLE_QUOTES, // ' ... '
    ARITHMETIC,    // $(( ... ))
    PARAMETER,     // ${ ... }
};

enum pending_kind : unsigned char {
    NOTHING,
    DOLLAR,       // "$": "(" or "{" after it opens a construct
    DOLLAR_PAREN, // "$(": a second "(" makes it arithmetic
    ARITH_CLOSE,  // the first ")" of the "))" that ends an arithmetic expansion
};

frame_kind top(const shell_scan* s) { return s->depth ? (frame_kind)s->frame[s->depth - 1] : COMMAND_SUBST; }

bool reads_commands(frame_kind k) { return k == COMMAND_SUBST || k == BACKTICKS; }

void push(shell_scan* s, frame_kind k)
{
    if (s->depth == shell_scan::DEPTH_MAX) {
        s->lost = true;
        return;
    }
    s->frame[s->depth] = k;
    s->parens[s->depth] = 0;
    s->depth++;
    s->word_start = reads_commands(k);
}

void pop(shell_scan* s)
{
    if (s->depth > 0)
        s->depth--;
    s->word_start = false; // the construct is part of the word around it
}

// Settles a "$(" or "))" that no further character decides.
void settle(shell_scan* s)
{
    if (s->pending == DOLLAR_PAREN)
        push(s, COMMAND_SUBST);
    else if (s->pending == ARITH_CLOSE)
        pop(s);
    s->pending = NOTHING;
}

void feed_char(shell_scan* s, char c)
{
    if (s->lost)
        return;
    if (s->comment) {
        if (c == '\n') {
            s->comment = false;
            s->word_start = true;
        }
        return;
    }
    switch (s->pending) {
    case DOLLAR:
        s->pending = NOTHING;
        if (c == '(') {
            s->pending = DOLLAR_PAREN;
            return;
        }
        if (c == '{') {
            push(s, PARAMETER);
            return;
        }
        break; // "$name", "$$", or a lone "$": read c as usual
    case DOLLAR_PAREN:
        s->pending = NOTHING;
        if (c == '(') {
            push(s, ARITHMETIC);
            return;
        }
        push(s, COMMAND_SUBST);
        break;
    case ARITH_CLOSE:
        s->pending = NOTHING;
        pop(s);
        if (c == ')')
            return;
        break;
    default:
        break;
    }

    const frame_kind k = top(s);
    if (k == SINGLE_QUOTES) {
        if (c == '\'')
            pop(s);
        return;
    }
    if (s->backslash) {
        // Escaped (in double quotes only $ ` " \ and newline are, but the others mean
        // nothing there either way).
        s->backslash = false;
        s->word_start = false;
        return;
    }
    if (k == DOUBLE_QUOTES) {
        if (c == '\\')
            s->backslash = true;
        else if (c == '"')
            pop(s);
        else if (c == '`')
            push(s, BACKTICKS);
        else if (c == '$')
            s->pending = DOLLAR;
        return;
    }

    // A command, an arithmetic expression or a parameter expansion.
    const bool word_start = s->word_start;
    s->word_start = strchr(" \t\n;&|()<>", c) != nullptr;
    switch (c) {
    case '\\':
        s->backslash = true;
        break;
    case '\'':
        push(s, SINGLE_QUOTES);
        break;
    case '"':
        push(s, DOUBLE_QUOTES);
        break;
    case '`':
        if (k == BACKTICKS)
            pop(s);
        else
            push(s, BACKTICKS);
        break;
    case '$':
        s->pending = DOLLAR;
        break;
    case '#':
        if (word_start && reads_commands(k))
            s->comment = true;
        break;
    case '(':
        if (s->depth && (k == COMMAND_SUBST || k == ARITHMETIC))
            s->parens[s->depth - 1]++;
        break;
    case ')':
        if (s->depth && (k == COMMAND_SUBST || k == ARITHMETIC)) {
            int& open = s->parens[s->depth - 1];
            if (open > 0)
                open--;
            else if (k == COMMAND_SUBST)
                pop(s);
            else
                s->pending = ARITH_CLOSE;
        }
        break;
    case '}':
        if (k == PARAMETER)
            pop(s);
        break;
    default:
        break;
    }
}

} // namespace

void shell_scan_feed(shell_scan* s, const char* text, size_t n)
{
    for (size_t i = 0; i < n; i++)
        feed_char(s, text[i]);
}

shell_place shell_scan_insert(shell_scan* s, bool* after_backslash)
{
    *after_backslash = false;
    if (s->lost)
        return SHELL_BARE;
    if (s->comment)
        return SHELL_COMMENT;
    settle(s);
    *after_backslash = s->backslash;
    s->backslash = false;

    shell_place place = SHELL_BARE;
    switch (top(s)) {
    case SINGLE_QUOTES:
        place = SHELL_SINGLE_QUOTED;
        break;
    case DOUBLE_QUOTES:
        place = SHELL_DOUBLE_QUOTED;
        break;
    default:
        break;
    }
    // Inside an arithmetic or parameter expansion a shell may read the value as an
    // expression (bash evaluates "a[$(cmd)]" there), quoted or not, unless a command
    // substitution inside it starts a command of its own.
    for (int i = s->depth - 1; i >= 0; i--) {
        frame_kind k = (frame_kind)s->frame[i];
        if (reads_commands(k))
            break;
        if (k == ARITHMETIC || k == PARAMETER) {
            place = SHELL_EXPRESSION;
            break;
        }
    }
    s->word_start = false;
    return place;
}
