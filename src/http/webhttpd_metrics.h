// webhttpd_metrics: the web control's /metrics page, the counters of every camera and
// of the process (core/metrics.h) in the Prometheus text format.
#pragma once


// True for "/metrics", also with a query.
bool webcontrol_is_metrics(const char* url);
// Answers with the metrics page (core/metrics.h) in the Prometheus text format.
void webcontrol_send_metrics(int client);

