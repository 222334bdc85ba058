// shell_scan: follows how /bin/sh will read a command text, so that the conversion
// specifiers of a command can insert a value in the form that fits where it stands: a
// bare word, inside double or single quotes, in a command substitution, or in an
// arithmetic or parameter expansion (where the shell reads a value as an expression).
// Used by mystrftime_shell. The scan chooses the form only: the values themselves reach
// the shell as environment variables, whose contents it never reads as code, so a
// command that the scan misjudges can at worst split or lose a value, never run it.
#pragma once

#include <cstddef>

// Where an inserted word stands.
enum shell_place {
    SHELL_BARE,          // an unquoted word of a command
    SHELL_DOUBLE_QUOTED, // inside "..."
    SHELL_SINGLE_QUOTED, // inside '...'
    SHELL_EXPRESSION,    // inside $((...)) or ${...}: read as an expression
    SHELL_COMMENT,       // after a "#" that starts a word: not read at all
};

struct shell_scan {
    static constexpr int DEPTH_MAX = 32;
    unsigned char frame[DEPTH_MAX] = {}; // the nested constructs, innermost last
    int parens[DEPTH_MAX] = {};          // parentheses open inside $( ) and $(( ))
    int depth = 0;
    unsigned char pending = 0;           // a "$", "$(" or "))" whose meaning the next character decides
    bool backslash = false;              // the last character was an unquoted backslash
    bool word_start = true;              // the next character starts a word
    bool comment = false;
    bool lost = false;                   // nested deeper than DEPTH_MAX: no longer followed
};

// Reads text[0..n) as the continuation of the command.
void shell_scan_feed(shell_scan* s, const char* text, size_t n);

// Where a word inserted at this point stands; the scan then goes on after the word.
// *after_backslash is set when the character before it is a backslash, which would
// escape the word's first character (the caller drops it).
shell_place shell_scan_insert(shell_scan* s, bool* after_backslash);
