// The diagnostic hook. Every diagnostic line of the plug-in goes through it;
// it discards the line unless the host registered a sink with setlogger.
#pragma once

// level 0 for errors, 1 for information. Returns 0.
int logmsg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
