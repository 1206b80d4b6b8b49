#pragma once
// The compose run: read the request, parse it, run every stage in order.

// Returns after the success line; on any failure fail_and_exit ends the process.
void run_compose();
