/*
 * Builds a one-camera list by hand, lets conf_load() replace it with the list it returns, and
 * frees that list up to its null end.
 */
#include "loaded_conf.h"

#include <stdlib.h>

#include "base/helpers.h"
#include "conf/conf.h"
#include "core/camera_init.h"

namespace kt {

LoadedConf::LoadedConf(std::vector<std::string> args) : args_(std::move(args))
{
    // Must come before the pointers are taken, since inserting moves the strings that argv_ points
    // into.
    args_.insert(args_.begin(), "kestal");
    for (auto& s : args_)
        argv_.push_back(s.data());
    // A null ends the array, as in main()'s argv.
    argv_.push_back(nullptr);
    list = (context**)mymalloc(sizeof(context*) * 2);
    list[0] = new context();
    context_init(list[0]);
    list[1] = nullptr;
    list[0]->conf.argc = (int)args_.size();
    list[0]->conf.argv = argv_.data();
    list = conf_load(list);
}

LoadedConf::~LoadedConf()
{
    for (int i = 0; list[i]; i++) {
        conf_free_strings(list[i]);
        context_destroy(list[i]);
    }
    free(list);
    // Nothing reads the options any more, so the texts they replaced can go as well.
    conf_free_retired();
}

int LoadedConf::count() const
{
    int n = 0;
    while (list[n])
        n++;
    return n;
}

} // namespace kt
