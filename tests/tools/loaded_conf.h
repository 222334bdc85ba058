// A list of camera contexts loaded from a command line as the daemon loads it at start,
// for the tests of the configuration and of what reads it.
#pragma once

#include <string>
#include <vector>

#include "camera/context.h"

namespace kt {

// The list that the configuration reader makes from `args` (the words after the
// program name: "-c", a file ...), freed with its option texts when the object goes.
struct LoadedConf {
    context** list = nullptr;

    explicit LoadedConf(std::vector<std::string> args);
    ~LoadedConf();
    LoadedConf(const LoadedConf&) = delete;
    LoadedConf& operator=(const LoadedConf&) = delete;

    int count() const;
    context* operator[](int i) const { return list[i]; }

  private:
    // The contexts keep pointers into the command line.
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

} // namespace kt
