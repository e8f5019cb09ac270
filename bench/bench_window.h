// Whether the benchmark process has the viewer's window, and with it a GL context.
#pragma once

bool benchWindowOpen();
