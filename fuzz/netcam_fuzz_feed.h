// Shared by the network camera fuzz targets: a record whose reader reads the fuzz
// input from a socket pair, as it would read a camera's answer.
#pragma once

#include <stdint.h>
#include <string.h>

#include "fuzz_socket.h"
#include "netcam/netcam.h"
#include "netcam/netcam_chunked.h"
#include "netcam/netcam_http_request.h"

struct netcam_feed {
    netcam_context* netcam = nullptr;
    int peer = -1;
    netcam_feed(const uint8_t* data, size_t size)
    {
        fuzz_quiet_log();
        int sv[2];
        if (fuzz_socket_fed(data, size, sv) < 0)
            return;
        peer = sv[1];
        netcam = netcam_new_context(nullptr);
        netcam->sock = sv[0];
        netcam->response = new rbuf();
        rbuf_initialize(netcam);
        netcam->connect_request = strdup("GET / HTTP/1.0\r\n\r\n");
        netcam->timeout = {0, 1000};
        // No reconnects: a reader that wants a new connection is refused at once (port 0
        // takes no connections) and gives up. The record is not finishing, or every
        // read would give way before it starts.
        netcam->connect_host = strdup("127.0.0.1");
        netcam->connect_port = 0;
    }
    ~netcam_feed()
    {
        if (netcam)
            netcam_cleanup(netcam, 1);
        if (peer >= 0)
            close(peer);
    }
};
