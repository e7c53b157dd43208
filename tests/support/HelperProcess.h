#pragma once

class QProcess;

// Ends a server the tests started (vendor service, nginx, latency proxy): its input is
// closed, which each of them takes as the sign to stop; after waitMs it is killed. The
// process object is deleted and the pointer cleared.
void endHelperProcess(QProcess *&process, int waitMs);
