// The wire's request and reply, declared for headers that only name them.
#pragma once

namespace velkor::proto {
struct WsRequest;
struct WsResponse;
}  // namespace velkor::proto
