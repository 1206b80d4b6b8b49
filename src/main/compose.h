#pragma once
// The compose run: read the request, parse it, run every stage in order.

// Which run takes the request: the streamed one wherever it can
// (compose_streamed.h), or always the whole-raster one, the reference that
// tests compare the streamed run against.
enum class ComposeRun { StreamedWhereItCan, WholeRaster };

// Returns after the success line; on any failure fail_and_exit ends the process.
void run_compose(ComposeRun run = ComposeRun::StreamedWhereItCan);
