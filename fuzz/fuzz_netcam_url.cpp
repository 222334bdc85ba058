// Camera and proxy URLs of any content: the parse, the scheme check that decides
// whether a camera can ever start, and the form in which a URL is logged.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/logger.h"
#include "netcam/netcam_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        set_log_level(EMG);
        return true;
    }();
    (void)quiet;
    if (size > 4096)
        return 0; // an option value read from one configuration line
    const std::string text((const char*)data, size); // up to the first NUL, as read

    url_t url;
    netcam_url_parse(&url, text.c_str());
    if (url.port < 0 || url.port > 65536)
        abort();
    netcam_url_free(&url);
    if (url.service || url.userpass || url.host || url.path || url.port)
        abort();

    char scheme[32];
    bool known = netcam_url_scheme(text.c_str(), scheme, sizeof(scheme));
    if (strlen(scheme) >= sizeof(scheme) || (known && !strstr(text.c_str(), "://")) ||
        (!known && scheme[0]))
        abort();

    // Nothing between "://" (or the start) and the last "@" is ever shown.
    const std::string t = text.c_str();
    const size_t host = t.find("://") == std::string::npos ? 0 : t.find("://") + 3;
    const size_t at = t.rfind('@');
    const std::string expect =
        at != std::string::npos && at >= host ? t.substr(0, host) + t.substr(at + 1) : t;
    char shown[4096];
    netcam_url_for_log(t.c_str(), shown, sizeof(shown));
    if (expect.compare(0, sizeof(shown) - 1, shown) != 0)
        abort();
    return 0;
}
