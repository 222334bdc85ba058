// The record of a network camera and what every protocol uses on it: URL parsing,
// the picture buffers and their exchange between the capture thread and the camera
// thread, and the switching off of keep-alive.
#include "netcam/netcam_context.h"

#include <ctype.h>
#include <errno.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "conf/conf.h"

// ---- URLs ----

// The URL as it may be logged: everything between "://" and the last "@" is left out,
// so that no user name or password shows, even one holding "/" or "@".
void netcam_url_for_log(const char* url, char* out, size_t n)
{
    const char* text = url ? url : "";
    const char* host = strstr(text, "://");
    host = host ? host + 3 : text;
    const char* at = strrchr(host, '@');
    if (!at) {
        snprintf(out, n, "%s", text);
        return;
    }
    snprintf(out, n, "%.*s%s", (int)(host - text), text, at + 1);
}

bool netcam_url_scheme(const char* text, char* scheme, size_t n)
{
    if (n)
        scheme[0] = '\0';
    if (!text)
        return false;
    const char* end = strstr(text, "://");
    if (!end || end == text)
        return false;
    const size_t len = (size_t)(end - text);
    // Only the characters a scheme may have: anything else is no scheme (and may be a
    // password of a URL without one, which must not be shown).
    for (const char* c = text; c < end; c++)
        if (!isalnum((unsigned char)*c) && *c != '+' && *c != '-' && *c != '.')
            return false;
    if (n)
        snprintf(scheme, n, "%.*s", (int)(len < n ? len : n - 1), text);
    return true;
}

void netcam_url_free(url_t* url)
{
    free(url->service);
    url->service = nullptr;
    free(url->userpass);
    url->userpass = nullptr;
    free(url->host);
    url->host = nullptr;
    free(url->path);
    url->path = nullptr;
    url->port = 0;
}

void netcam_url_parse(url_t* url, const char* text)
{
    char safe[4096];
    netcam_url_for_log(text, safe, sizeof(safe));
    kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: Entry netcam_url_parse data %s", __func__, safe);
    url->service = url->userpass = url->host = url->path = nullptr;
    url->port = 0;
    if (!text)
        return;

    const char* re_file =
        "(file)://(((.*):(.*))@)?([^/:]|[-.a-z0-9]*)(:([0-9]*))?($|(/[^:].*))";
    const char* re_net =
        "(http|ftp|mjpg|mjpeg|rtsp)://(((.*):(.*))@)?(\\[[0-9a-f:.]+\\]|[^/:]|[-.a-z0-9]+)"
        "(:([0-9]+))?($|(/[^*]*))";
    regex_t pattbuf;
    if (regcomp(&pattbuf, strncmp(text, "file", 4) == 0 ? re_file : re_net,
                REG_EXTENDED | REG_ICASE) != 0)
        return;
    regmatch_t matches[10];
    if (regexec(&pattbuf, text, 10, matches, 0) != REG_NOMATCH) {
        for (int i = 0; i < 10; i++) {
            if (matches[i].rm_so == -1)
                continue;
            int len = matches[i].rm_eo - matches[i].rm_so;
            char* s = (char*)mymalloc(len + 1);
            memcpy(s, text + matches[i].rm_so, len);
            s[len] = '\0';
            // Groups 2 to 5 are the credentials and the whole match holds them.
            const char* shown = s;
            if (i == 0)
                shown = safe;
            else if (i >= 2 && i <= 5)
                shown = "<hidden>";
            kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: Parse case %d data %s", __func__, i, shown);
            switch (i) {
            case 1:
                url->service = s;
                break;
            case 3:
                url->userpass = s;
                break;
            case 6:
                // An IPv6 literal keeps its brackets, as the Host header and URLs built
                // from it need them; the connection takes them off.
                url->host = s;
                break;
            case 8: {
                // Held at 65536 (no port) so that no run of digits overflows.
                long port = strtol(s, nullptr, 10);
                url->port = port > 65536 ? 65536 : (int)port;
                free(s);
                break;
            }
            case 9:
                url->path = s;
                break;
            default:
                memset(s, 0, len); // may hold a password
                free(s);
                break;
            }
        }
    }
    // The well-known ports of the URL syntax; other schemes keep 0.
    static const struct {
        const char* scheme;
        int port;
    } default_ports[] = {{"http", 80}, {"ftp", 21}, {"rtsp", 554}};
    for (const auto& d : default_ports)
        if (url->port == 0 && url->service && strcmp(url->service, d.scheme) == 0)
            url->port = d.port;
    regfree(&pattbuf);
}

// ---- buffers and the exchange ----

netcam_buff_ptr netcam_buff_new()
{
    netcam_buff_ptr b = new netcam_image_buff();
    b->ptr = (char*)mymalloc(4096);
    b->size = 0; // the first store grows it
    return b;
}

void netcam_buff_free(netcam_buff_ptr b)
{
    if (!b)
        return;
    av_frame_free(&b->picture);
    free(b->ptr);
    delete b;
}

void netcam_check_buffsize(netcam_buff_ptr buff, size_t numbytes)
{
    if (buff->size - buff->used >= numbytes)
        return;
    size_t min_size_to_alloc = buff->used + numbytes - buff->size;
    size_t real_alloc = ((min_size_to_alloc / 4096) * 4096);
    if (real_alloc < min_size_to_alloc)
        real_alloc += 4096;
    size_t new_size = buff->size + real_alloc;
    kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: expanding buffer from [%d/%d] to [%d/%d] bytes.",
               __func__, (int)buff->used, (int)buff->size, (int)buff->used, (int)new_size);
    buff->ptr = (char*)myrealloc(buff->ptr, new_size, "netcam_check_buf_size");
    buff->size = new_size;
}

void netcam_image_complete(netcam_context* netcam)
{
    netcam_buff_ptr buff = netcam->receiving;
    if (netcam->last_image.tv_sec) {
        double us = (buff->image_time.tv_sec - netcam->last_image.tv_sec) * 1000000.0 +
                    (buff->image_time.tv_usec - netcam->last_image.tv_usec);
        netcam->av_frame_time = (float)((9.0 * netcam->av_frame_time + us) / 10.0);
        kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: Calculated frame time %f", __func__,
                   netcam->av_frame_time);
    }
    netcam->last_image = buff->image_time;
    netcam_hand_over(netcam);
}

void netcam_hand_over(netcam_context* netcam)
{
    pthread_mutex_lock(&netcam->mutex);
    netcam->imgcnt++;
    netcam_buff_ptr xchg = netcam->latest;
    netcam->latest = netcam->receiving;
    netcam->receiving = xchg;
    pthread_cond_signal(&netcam->pic_ready);
    pthread_mutex_unlock(&netcam->mutex);
}

int netcam_take_newest(netcam_context* netcam, int wait_ms)
{
    int taken = 1;
    pthread_mutex_lock(&netcam->mutex);
    if (netcam->imgcnt_last == netcam->imgcnt && wait_ms > 0) {
        taken = 2;
        const struct timespec until = monotonic_after_ms(wait_ms);
        int rc = 0;
        while (netcam->imgcnt_last == netcam->imgcnt && rc != ETIMEDOUT)
            rc = pthread_cond_timedwait(&netcam->pic_ready, &netcam->mutex, &until);
    }
    if (netcam->imgcnt_last == netcam->imgcnt) {
        pthread_mutex_unlock(&netcam->mutex);
        return 0;
    }
    netcam->imgcnt_last = netcam->imgcnt;
    netcam_buff_ptr xchg = netcam->latest;
    netcam->latest = netcam->jpegbuf;
    netcam->jpegbuf = xchg;
    pthread_mutex_unlock(&netcam->mutex);
    return taken;
}

void netcam_keepalive_off(netcam_context* netcam)
{
    netcam->connect_keepalive = 0;
    pthread_mutex_lock(&netcam->mutex);
    // After teardown has begun the camera context may already be gone.
    if (!netcam->finish && netcam->cnt) {
        context* one[2] = {netcam->cnt, nullptr};
        conf_cmdparse(one, "netcam_keepalive", "off");
    }
    pthread_mutex_unlock(&netcam->mutex);
}

// ---- the source in use ----

void netcam_use_source(netcam_context* netcam, const capture_source* src)
{
    capture_ctx_attach(&netcam->src, src);
    netcam->src.netcam = netcam;
}

void netcam_switch_source(netcam_context* netcam, const capture_source* src)
{
    const capture_source* now = netcam_source(netcam);
    if (!now || !src || now == src)
        return;
    // The state is taken over as it is: the two rows must share its type.
    if (now->priv_data_size != src->priv_data_size || now->priv_init != src->priv_init)
        return;
    netcam->src.source = src;
}
