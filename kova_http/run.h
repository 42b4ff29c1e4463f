// run: the gateway's start-up and serving, after the command line is read.
// Builds the router, connects it to the backend services, prints the two
// start-up lines, wraps the router in the cross-origin filter and serves
// HTTP on every interface at the listen port.
#ifndef KOVA_KOVA_HTTP_RUN_H_
#define KOVA_KOVA_HTTP_RUN_H_

#include "base/status.h"
#include "kova_http/options.h"

namespace kova {

// Never returns OK: serving ends only with an error (the port cannot be
// bound, the listening socket fails), which is returned. Backend
// connections opened here are closed before it returns. Once SIGTERM's
// drain has begun it does not return: the signal ends the process.
Status run(const Options& options);

}  // namespace kova

#endif  // KOVA_KOVA_HTTP_RUN_H_
