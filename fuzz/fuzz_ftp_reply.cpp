// FTP server replies of any content: the control connection's reply reader takes
// reply after reply until the text ends.
#include <stdint.h>
#include <unistd.h>

#include "fuzz_socket.h"
#include "netcam/netcam_ftp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_quiet_log();
    if (size > FEED_MAX)
        return 0;
    int sv[2];
    if (fuzz_socket_fed(data, size, sv) < 0)
        return 0;

    ftp_context* ctxt = ftp_new_context();
    ctxt->control_file_desc = sv[0];
    ctxt->reply_timeout_ms = 50;
    for (int i = 0; i < 256 && ftp_get_response(ctxt) > 0; i++)
        ;
    ftp_free_context(ctxt); // closes sv[0]
    close(sv[1]);
    return 0;
}
