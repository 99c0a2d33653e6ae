#pragma once
// The one way console output is written: whole lines, flushed at once, safe from any thread.
#include <functional>
#include <string_view>

namespace qvn::kernel {

// Prints the text and a line break on standard output as one write and flushes; invalid UTF-8 becomes '?'.
void flushPrint(std::string_view text = "");
// The same on standard error: errors and warnings, so that standard output keeps only what was asked for.
void flushPrintError(std::string_view text = "");

// Also hands every printed line (after the terminal got it) to a sink, from the printing thread: the
// desktop window shows a run's output this way. An empty function removes the sink.
using PrintSink = std::function<void(std::string_view line, bool error)>;
void setPrintSink(PrintSink sink);

}  // namespace qvn::kernel
