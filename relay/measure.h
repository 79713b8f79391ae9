#pragma once
// Timing relays: the TCP connect probe and the pass that probes many candidates at once, and
// the download timing of a bandwidth measurement (the relay sends N bytes after the handshake).
#include <chrono>
#include <cstdint>

#include "base/conn.h"

#include "base/context.h"
#include "base/error.h"
#include "client/config.h"
#include "relay/node.h"

namespace karvel::relay {

// Opens one connection to address and closes it again: the time the dial took. Without a dial
// function this is a plain TCP dial bounded by timeout; with one, it gets a child context that
// expires after timeout.
awaitable<Result<std::chrono::nanoseconds>> DelayMeasurementContext(Context ctx, std::string network,
                                                                    std::string address,
                                                                    std::chrono::milliseconds timeout,
                                                                    const client::DialContextFunc& dial);

// Probes every node with `workers` probes at once: the nodes that answered, fastest first, at
// most keep, each with its Delay in ms. Refused or timed-out dials are dropped silently; other
// failures of a dial function are logged.
awaitable<Nodes> measureDelay(Context ctx, const Nodes& nodes, int workers, int keep,
                              std::chrono::milliseconds timeout, client::DialContextFunc dial);

struct BandwidthRates {
  float min = 0;  // bytes per second over the whole download
  float max = 0;  // bytes per second after the first read (the minimum when one read sufficed)
};

// Reads n bytes from conn in reads of at most 1024 bytes and times them. Fails with the read
// error, when ctx ends, or when timeout is above 0 and the download takes longer ("i/o timeout").
awaitable<Result<BandwidthRates>> BandwidthMeasurementClientContext(Context ctx, Conn& conn, uint32_t n,
                                                                    std::chrono::milliseconds timeout);

}  // namespace karvel::relay
